// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/evdev_key_monitor.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/keys/input_events.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"

using varnelo::platform::anyKeyboardReadable;
using varnelo::platform::EvdevKeyMonitor;
using varnelo::platform::openKeyboardDevice;
using varnelo::test::ev;
using varnelo::test::runFor;
using varnelo::test::runUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A keyboard the test can type on: the monitor gets the read end of a pipe
// through the injected opener, the test writes kernel records into the other.
struct FakeKeyboard {
    // Becomes -1 once the opener has handed it over; from then on the monitor owns the descriptor
    // and has to close it.
    int readEnd = -1;
    int writeEnd = -1;

    FakeKeyboard() {
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and does
        // not compile in a constructor. Both ends are non-blocking, so neither a read by the
        // monitor nor a write by the test can stall the single thread they share.
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~FakeKeyboard() {
        if (writeEnd >= 0) ::close(writeEnd);
    }

    // Presses and releases `count` keys, all in one write.
    void type(int count) const {
        // Four records for each key: press, report, release, report. type(4) thus writes 16
        // records, of which four are presses.
        std::vector<input_event> events;
        for (int i = 0; i < count; ++i) {
            events.insert(events.end(), {ev(EV_KEY, KEY_A, 1), ev(EV_SYN, SYN_REPORT, 0),
                                         ev(EV_KEY, KEY_A, 0), ev(EV_SYN, SYN_REPORT, 0)});
        }
        auto size = static_cast<ssize_t>(events.size() * sizeof(input_event));
        EXPECT_EQ(::write(writeEnd, events.data(), static_cast<std::size_t>(size)), size);
    }

    // Whether the monitor still holds the read end.
    bool heldOpen() const {
        // Writes a bare report, which counts as no press. With the read end closed the write fails
        // with EPIPE instead. The answer means something only after the handover, since a read end
        // still held here keeps the pipe open too.
        input_event none = ev(EV_SYN, SYN_REPORT, 0);
        return ::write(writeEnd, &none, sizeof(none)) == sizeof(none);
    }

    void unplug() {
        ::close(writeEnd);
        // Keeps the destructor from closing the number again, which by then may belong to another
        // descriptor.
        writeEnd = -1;
    }
};

class EvdevKeyMonitorTest : public testing::Test {
  protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // heldOpen writes to pipes with no reader
        char* made = g_dir_make_tmp("varnelo-input-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        dir = made;
        g_free(made);
        context = g_main_context_new();
    }

    void TearDown() override {
        monitor.reset();
        g_main_context_unref(context);
        fs::remove_all(dir);
    }

    // Nodes named in `keyboards` open as those keyboards; the read end is
    // handed over once, as a real open would give a new descriptor.
    std::unique_ptr<EvdevKeyMonitor> makeMonitor() {
        return std::make_unique<EvdevKeyMonitor>(context, dir, [this](const std::string& path) {
            std::string name = fs::path(path).filename();
            // Recorded before the lookup, so failed attempts are listed too.
            probed.push_back(name);
            auto it = keyboards.find(name);
            // Fails like an open that is refused, both for a node without a keyboard and for one
            // whose read end has already been given away.
            if (it == keyboards.end() || it->second->readEnd < 0) return -1;
            return std::exchange(it->second->readEnd, -1);
        });
    }

    // Creates a real file, because the monitor finds nodes by looking at the directory. Its
    // content does not matter to the injected opener.
    void touch(const std::string& name) const {
        int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }

    bool startCounting() {
        return monitor->start([this] {
            ++presses;
            // Only noted here and checked by the test afterwards. testThread is the thread that
            // built the fixture, the same one that iterates the context.
            if (std::this_thread::get_id() != testThread) offThread = true;
        });
    }

    std::string dir;
    GMainContext* context = nullptr;
    std::map<std::string, std::unique_ptr<FakeKeyboard>> keyboards;
    std::vector<std::string> probed;
    varnelo::test::LogCapture log;
    std::unique_ptr<EvdevKeyMonitor> monitor;
    int presses = 0;
    bool offThread = false;
    std::thread::id testThread = std::this_thread::get_id();
};

TEST_F(EvdevKeyMonitorTest, ReadsAKeyboardPresentAtStartOnItsContextThread) {
    keyboards["event3"] = std::make_unique<FakeKeyboard>();
    touch("event3");
    monitor = makeMonitor();
    ASSERT_TRUE(startCounting());
    EXPECT_EQ(monitor->openKeyboards(), 1u);

    keyboards["event3"]->type(4);
    EXPECT_TRUE(runUntil(context, [&] { return presses == 4; }));
    // runUntil stops as soon as the count reaches 4, so the loop runs on for a while to let a
    // wrongly counted release show up.
    runFor(context, 50ms);
    EXPECT_EQ(presses, 4) << "releases and reports do not count";
    EXPECT_FALSE(offThread);
}

TEST_F(EvdevKeyMonitorTest, PicksUpAKeyboardPluggedInAndDropsItWhenItsNodeGoes) {
    monitor = makeMonitor();
    ASSERT_TRUE(startCounting());
    EXPECT_EQ(monitor->openKeyboards(), 0u);

    keyboards["event7"] = std::make_unique<FakeKeyboard>();
    touch("event7");
    ASSERT_TRUE(runUntil(context, [&] { return monitor->openKeyboards() == 1; }));
    keyboards["event7"]->type(2);
    EXPECT_TRUE(runUntil(context, [&] { return presses == 2; }));

    fs::remove(dir + "/event7");
    ASSERT_TRUE(runUntil(context, [&] { return monitor->openKeyboards() == 0; }));
    EXPECT_FALSE(keyboards["event7"]->heldOpen()) << "the descriptor is closed";
    EXPECT_TRUE(log.lines().empty()) << "an unplugged keyboard goes without a word";
}

TEST_F(EvdevKeyMonitorTest, DropsAKeyboardWhoseReadsEndWithoutAWord) {
    keyboards["event1"] = std::make_unique<FakeKeyboard>();
    keyboards["event2"] = std::make_unique<FakeKeyboard>();
    touch("event1");
    touch("event2");
    monitor = makeMonitor();
    ASSERT_TRUE(startCounting());
    ASSERT_EQ(monitor->openKeyboards(), 2u);

    keyboards["event1"]->unplug();
    ASSERT_TRUE(runUntil(context, [&] { return monitor->openKeyboards() == 1; }));
    keyboards["event2"]->type(1);
    EXPECT_TRUE(runUntil(context, [&] { return presses == 1; }))
        << "the other keyboard still counts";
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EvdevKeyMonitorTest, RetriesANodeWhenItsPermissionsChange) {
    // A fresh node is often root-only for a moment before it is opened up
    // to the input group: the first attempt fails, the change of mode wins.
    touch("event9");
    monitor = makeMonitor();
    ASSERT_TRUE(startCounting());
    EXPECT_EQ(monitor->openKeyboards(), 0u);

    // The node already exists, so no creation will be reported for it; the chmod below is the only
    // thing that can prompt a second attempt.
    keyboards["event9"] = std::make_unique<FakeKeyboard>();
    ::chmod((dir + "/event9").c_str(), 0660);
    ASSERT_TRUE(runUntil(context, [&] { return monitor->openKeyboards() == 1; }));
    keyboards["event9"]->type(1);
    EXPECT_TRUE(runUntil(context, [&] { return presses == 1; }));
}

TEST_F(EvdevKeyMonitorTest, ProbesOnlyEventNodes) {
    touch("mice");
    touch("mouse0");
    fs::create_directory(dir + "/by-id");
    touch("event5");
    monitor = makeMonitor();
    ASSERT_TRUE(startCounting());
    // The exact list also shows that the node was tried once, not twice, during start.
    EXPECT_EQ(probed, std::vector<std::string>{"event5"});
}

TEST_F(EvdevKeyMonitorTest, TheRealOpenerPassesOverNodesThatAreNotKeyboards) {
    touch("event0");  // an empty regular file
    {
        FILE* f = std::fopen((dir + "/event1").c_str(), "w");
        std::fputs("not an input device", f);
        std::fclose(f);
    }
    fs::create_directory(dir + "/event2");
    ASSERT_EQ(::mkfifo((dir + "/event3").c_str(), 0600), 0);
    fs::create_symlink(dir + "/nowhere", dir + "/event4");

    EXPECT_FALSE(anyKeyboardReadable(dir));
    for (const char* name : {"event0", "event1", "event2", "event3", "event4"}) {
        EXPECT_EQ(openKeyboardDevice(dir + "/" + name), -1) << name;
    }
    monitor = std::make_unique<EvdevKeyMonitor>(context, dir);
    EXPECT_TRUE(monitor->start([] {})) << "no keyboard yet, but watching for one";
    EXPECT_EQ(monitor->openKeyboards(), 0u);
    touch("event5");
    runFor(context, 50ms);
    EXPECT_EQ(monitor->openKeyboards(), 0u);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EvdevKeyMonitorTest, StopClosesEverythingAndHearsNoMore) {
    keyboards["event3"] = std::make_unique<FakeKeyboard>();
    touch("event3");
    monitor = makeMonitor();
    ASSERT_TRUE(startCounting());
    // The loop is not iterated before stop(), so this press is still in the pipe when the monitor
    // closes its end.
    keyboards["event3"]->type(1);
    monitor->stop();
    EXPECT_EQ(monitor->openKeyboards(), 0u);
    EXPECT_FALSE(keyboards["event3"]->heldOpen());

    std::size_t probesBefore = probed.size();
    // The keyboard is ready to open, so a watch that had survived stop() would show up as another
    // entry in `probed`.
    keyboards["event4"] = std::make_unique<FakeKeyboard>();
    touch("event4");
    runFor(context, 50ms);
    EXPECT_EQ(presses, 0) << "a press left unread at stop is not delivered";
    EXPECT_EQ(probed.size(), probesBefore) << "the directory is no longer watched";
    monitor->stop();  // twice is fine
}

TEST_F(EvdevKeyMonitorTest, StoppingFromTheHandlerEndsTheBatch) {
    keyboards["event3"] = std::make_unique<FakeKeyboard>();
    touch("event3");
    monitor = makeMonitor();
    ASSERT_TRUE(monitor->start([this] {
        ++presses;
        monitor->stop();
    }));
    // All three presses go out in one write and can be read together. The monitor must notice
    // after the first handler call that it has been stopped, or the count would be 3.
    keyboards["event3"]->type(3);
    runFor(context, 50ms);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(monitor->openKeyboards(), 0u);
}

TEST_F(EvdevKeyMonitorTest, RestartingReplacesTheHandlerAndKeepsOneDescriptorPerKeyboard) {
    keyboards["event3"] = std::make_unique<FakeKeyboard>();
    touch("event3");
    monitor = makeMonitor();
    int first = 0;
    ASSERT_TRUE(monitor->start([&] { ++first; }));
    // Destroying the old keyboard closes its write end while the monitor still holds the old read
    // end. The second start has to give that one up and open the node again: one keyboard is
    // counted, and the keys typed into the new pipe arrive.
    keyboards["event3"] = std::make_unique<FakeKeyboard>();  // the node reopens as a new pipe
    ASSERT_TRUE(startCounting());
    EXPECT_EQ(monitor->openKeyboards(), 1u);
    keyboards["event3"]->type(2);
    EXPECT_TRUE(runUntil(context, [&] { return presses == 2; }));
    EXPECT_EQ(first, 0);
}

TEST_F(EvdevKeyMonitorTest, ADirectoryThatCannotBeWatchedFailsWithALogLine) {
    monitor = std::make_unique<EvdevKeyMonitor>(context, dir + "/missing");
    EXPECT_FALSE(monitor->start([] {}));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(dir + "/missing"), std::string::npos) << lines.back();
}

}  // namespace
