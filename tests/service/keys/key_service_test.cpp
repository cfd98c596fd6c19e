// SPDX-License-Identifier: GPL-3.0-or-later
// The key service against fake keyboards (pipes of kernel input records) and
// a fake logind, with real clients on a real socket: what it counts, whom it
// serves, and that no client can hold it up.
#include "service/keys/key_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "tests/service/keys/service_fixture.h"
#include "tests/support/wait.h"

using varnelo::keys::KeyService;
using varnelo::platform::KeyboardDirectory;
using varnelo::test::ev;
using varnelo::test::FakeKeyboard;
using varnelo::test::FakeLogind;
using varnelo::test::ServiceClient;
using varnelo::test::waitUntil;
namespace fs = std::filesystem;

namespace {

// Another user, for the cases that connect as one (root only).
constexpr uid_t kOtherUser = 43210;

class KeyServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // FakeKeyboard::heldOpen may write to no reader
        std::string pattern = (fs::temp_directory_path() / "varnelo-keys-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        ::chmod(root.c_str(), 0755);  // another user's client must reach the socket
        fs::create_directory(root + "/input");
        socketPath = root + "/keys.sock";
        ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    }

    void TearDown() override {
        if (runner.joinable()) {
            (void)!::write(stop[1], "x", 1);
            runner.join();
            EXPECT_EQ(status, 0);
        }
        service.reset();
        directory.reset();
        ::close(stop[0]);
        ::close(stop[1]);
        fs::remove_all(root);
    }

    // Starts the service with `active` as the seat's active user. Nodes named
    // in `keyboards` open as those keyboards.
    void startService(std::optional<uid_t> active) {
        seat = std::make_unique<FakeLogind>(active);
        directory =
            std::make_unique<KeyboardDirectory>(root + "/input", [this](const std::string& path) {
                ++opens;
                std::lock_guard lock(keyboardsMutex);
                auto it = keyboards.find(fs::path(path).filename());
                return it == keyboards.end() ? -1 : it->second->open();
            });
        int listenFd = varnelo::test::listenAt(socketPath);
        ASSERT_GE(listenFd, 0);
        service = std::make_unique<KeyService>(listenFd, *seat, *directory);
        runner = std::thread([this] { status = service->run(stop[0]); });
    }

    // A keyboard in the input directory.
    FakeKeyboard& plugIn(const std::string& name) {
        FakeKeyboard* keyboard = nullptr;
        {
            std::lock_guard lock(keyboardsMutex);
            auto& slot = keyboards[name];
            slot = std::make_unique<FakeKeyboard>();
            keyboard = slot.get();
        }
        int fd = ::open((root + "/input/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ::close(fd);
        return *keyboard;
    }

    // A client of this process's user, which the seat must serve.
    std::unique_ptr<ServiceClient> servedClient() {
        auto client = std::make_unique<ServiceClient>(socketPath);
        EXPECT_EQ(client->verdict(), "");
        return client;
    }

    std::string root;
    std::string socketPath;
    int stop[2] = {-1, -1};
    std::mutex keyboardsMutex;  // the service's opener reads the map
    std::map<std::string, std::unique_ptr<FakeKeyboard>> keyboards;
    std::atomic<int> opens{0};
    std::unique_ptr<FakeLogind> seat;
    std::unique_ptr<KeyboardDirectory> directory;
    std::unique_ptr<KeyService> service;
    std::thread runner;
    int status = -1;
    const uid_t me = ::geteuid();
};

// What a keyboard sends, and how many presses the service must pass on.
struct StreamCase {
    const char* what;
    std::vector<input_event> events;
    std::size_t presses;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.what;
}

class KeyServiceCounting : public KeyServiceTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(KeyServiceCounting, SendsOneByteForEachPressThatTypesAndNothingElse) {
    FakeKeyboard& keyboard = plugIn("event4");
    startService(me);
    auto client = servedClient();
    keyboard.send(GetParam().events);
    // One plain press after the case's events: once its byte is in, every
    // byte the case made has arrived before it.
    keyboard.type(1);
    ASSERT_TRUE(client->waitForPresses(GetParam().presses + 1)) << GetParam().what;
    EXPECT_EQ(client->presses(), GetParam().presses + 1) << GetParam().what;
    EXPECT_TRUE(client->onlyPressBytes()) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, KeyServiceCounting,
    testing::Values(
        StreamCase{"a press and its two repeats are three, its release none",
                   {ev(EV_KEY, KEY_J, 1), ev(EV_SYN, SYN_REPORT, 0), ev(EV_KEY, KEY_J, 2),
                    ev(EV_SYN, SYN_REPORT, 0), ev(EV_KEY, KEY_J, 2), ev(EV_SYN, SYN_REPORT, 0),
                    ev(EV_KEY, KEY_J, 0), ev(EV_SYN, SYN_REPORT, 0)},
                   3},
        StreamCase{
            "modifiers and locks are no typing, held or not",
            {ev(EV_KEY, KEY_LEFTSHIFT, 1), ev(EV_KEY, KEY_RIGHTALT, 1), ev(EV_KEY, KEY_LEFTMETA, 1),
             ev(EV_KEY, KEY_CAPSLOCK, 1), ev(EV_KEY, KEY_FN, 1), ev(EV_SYN, SYN_REPORT, 0),
             ev(EV_KEY, KEY_LEFTSHIFT, 2), ev(EV_SYN, SYN_REPORT, 0)},
            0},
        StreamCase{"Shift with a letter is one press",
                   {ev(EV_KEY, KEY_LEFTSHIFT, 1), ev(EV_KEY, KEY_Q, 1), ev(EV_SYN, SYN_REPORT, 0)},
                   1},
        StreamCase{"pointer buttons and other events are no key presses",
                   {ev(EV_KEY, BTN_LEFT, 1), ev(EV_REL, REL_X, 1), ev(EV_MSC, MSC_SCAN, 30),
                    ev(EV_LED, LED_CAPSL, 1), ev(EV_SYN, SYN_REPORT, 0)},
                   0},
        StreamCase{"the frame an overflow broke is skipped",
                   {ev(EV_KEY, KEY_A, 1), ev(EV_SYN, SYN_REPORT, 0), ev(EV_SYN, SYN_DROPPED, 0),
                    ev(EV_KEY, KEY_B, 1), ev(EV_SYN, SYN_REPORT, 0)},
                   1}),
    [](const testing::TestParamInfo<StreamCase>& param) {
        return "Case" + std::to_string(param.index);
    });

// Whom the service refuses, and that it says so in one line and hangs up.
struct RefusalCase {
    const char* what;
    bool nobodyActive;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.what;
}

class KeyServiceRefusal : public KeyServiceTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(KeyServiceRefusal, RefusesWithOneLineAndNeverOpensAKeyboard) {
    FakeKeyboard& keyboard = plugIn("event1");
    startService(GetParam().nobodyActive ? std::nullopt : std::optional<uid_t>(me + 1));
    ServiceClient client(socketPath);
    ASSERT_TRUE(client.connected());
    std::string said = client.verdict();
    EXPECT_EQ(said, "varnelo-keys: refused: uid " + std::to_string(me) +
                        " is not the user of the active session on seat0\n")
        << GetParam().what;
    EXPECT_TRUE(client.ended()) << "the connection is closed after the line";
    keyboard.type(3);
    EXPECT_EQ(opens.load(), 0) << "the keyboards stay closed while nobody is served";
}

INSTANTIATE_TEST_SUITE_P(Sessions, KeyServiceRefusal,
                         testing::Values(RefusalCase{"another user's session is active", false},
                                         RefusalCase{"no session is active", true}),
                         [](const testing::TestParamInfo<RefusalCase>& param) {
                             return "Case" + std::to_string(param.index);
                         });

TEST_F(KeyServiceTest, EveryClientOfTheSeatsUserHearsEveryPress) {
    FakeKeyboard& first = plugIn("event2");
    FakeKeyboard& second = plugIn("event3");
    startService(me);
    auto a = servedClient();
    auto b = servedClient();
    first.type(3);
    second.type(2);
    for (auto* client : {a.get(), b.get()}) {
        ASSERT_TRUE(client->waitForPresses(5));
        EXPECT_TRUE(client->onlyPressBytes());
    }
    // One that hangs up changes nothing for the other.
    a.reset();
    first.type(1);
    ASSERT_TRUE(b->waitForPresses(6));
}

TEST_F(KeyServiceTest, AClientThatStopsReadingIsLetGoWhileTheOthersHearOn) {
    FakeKeyboard& keyboard = plugIn("event0");
    startService(me);
    ServiceClient stalled(socketPath);
    ASSERT_EQ(stalled.verdict(), "");
    auto reader = servedClient();
    // Presses in batches, read by the one client after each, until the
    // service has given up on the client that reads nothing. Its socket
    // holds a few hundred writes; the bound is far beyond that.
    std::size_t typed = 0;
    while (!stalled.hungUp() && typed < 200000) {
        keyboard.type(50);
        typed += 50;
        ASSERT_TRUE(reader->waitForPresses(typed)) << "the reading client was held up";
    }
    EXPECT_TRUE(stalled.hungUp()) << "still served after " << typed << " unread presses";
    keyboard.type(5);
    EXPECT_TRUE(reader->waitForPresses(typed + 5));
    EXPECT_EQ(reader->presses(), typed + 5);
}

TEST_F(KeyServiceTest, AClientThatSendsAnythingIsDisconnected) {
    FakeKeyboard& keyboard = plugIn("event0");
    startService(me);
    auto talker = servedClient();
    auto quiet = servedClient();
    ASSERT_EQ(::send(talker->fd(), "hello\n", 6, MSG_NOSIGNAL), 6);
    talker->readUntil([] { return false; });
    EXPECT_TRUE(talker->ended()) << "the service still holds the client that wrote to it";
    EXPECT_EQ(talker->presses(), 0u);
    keyboard.type(2);
    EXPECT_TRUE(quiet->waitForPresses(2));
}

TEST_F(KeyServiceTest, StopsTheMomentAnotherSessionIsActiveAndGoesOnWhenTheUserIsBack) {
    FakeKeyboard& keyboard = plugIn("event5");
    startService(me);
    auto mine = servedClient();
    keyboard.type(1);
    ASSERT_TRUE(mine->waitForPresses(1));

    // A user switch: the press made after it reaches nobody of ours, and a
    // new client of ours is refused now. The refusal comes after the
    // service took in the switch (logind's wake-up was sent first).
    seat->activate(me + 1);
    ServiceClient late(socketPath);
    EXPECT_NE(late.verdict().find("refused"), std::string::npos);
    keyboard.type(2);

    // Back again: counting goes on for the client that stayed connected.
    // The press before the switch back must not have arrived meanwhile.
    seat->activate(me);
    auto again = servedClient();
    EXPECT_FALSE(mine->somethingWaiting()) << "a press of another session was sent";
    keyboard.type(3);
    ASSERT_TRUE(mine->waitForPresses(4));
    ASSERT_TRUE(again->waitForPresses(3));
    EXPECT_EQ(mine->presses(), 4u) << "the presses made in the other session were not dropped";
}

TEST_F(KeyServiceTest, TheOtherUsersClientIsServedOnlyWhileTheirSessionIsActive) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user takes root";
    FakeKeyboard& keyboard = plugIn("event6");
    startService(me);
    auto mine = servedClient();
    ServiceClient theirs(socketPath, kOtherUser);
    EXPECT_EQ(theirs.verdict(), "varnelo-keys: refused: uid " + std::to_string(kOtherUser) +
                                    " is not the user of the active session on seat0\n");

    seat->activate(kOtherUser);
    ServiceClient switched(socketPath, kOtherUser);
    ASSERT_EQ(switched.verdict(), "");
    keyboard.type(2);
    ASSERT_TRUE(switched.waitForPresses(2));
    EXPECT_FALSE(mine->somethingWaiting()) << "the user who left still hears the seat";
}

TEST_F(KeyServiceTest, OpensTheKeyboardsOnlyWhileSomeoneIsServed) {
    FakeKeyboard& keyboard = plugIn("event7");
    startService(me);
    auto client = servedClient();
    EXPECT_EQ(opens.load(), 1) << "opened for the first client served, before it heard so";
    EXPECT_TRUE(keyboard.heldOpen());
    keyboard.type(1);
    ASSERT_TRUE(client->waitForPresses(1));

    // The last client gone, the keyboards are let go; the next client
    // served has them opened again.
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return !keyboard.heldOpen(); }))
        << "the keyboard stayed open with nobody to count for";
    auto next = servedClient();
    EXPECT_EQ(opens.load(), 2);
    keyboard.type(1);
    EXPECT_TRUE(next->waitForPresses(1));
}

TEST_F(KeyServiceTest, FollowsAKeyboardPluggedInWhileSomeoneIsServed) {
    startService(me);
    auto client = servedClient();
    FakeKeyboard& keyboard = plugIn("event9");
    ASSERT_TRUE(waitUntil([&] { return opens.load() == 1; })) << "the new node was not opened";
    keyboard.type(2);
    EXPECT_TRUE(client->waitForPresses(2));
}

}  // namespace
