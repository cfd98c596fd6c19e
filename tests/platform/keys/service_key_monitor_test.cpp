// SPDX-License-Identifier: GPL-3.0-or-later
// Varnelo's side of the key service: the monitor and the access probe
// against a stand-in for varnelo-keys, a listening socket the test answers
// from, byte by byte as the protocol says.
#include "platform/keys/service_key_monitor.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keys/key_service_protocol.h"
#include "platform/keys/key_source.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"

using varnelo::platform::askKeyService;
using varnelo::platform::KeyServiceAnswer;
using varnelo::platform::ServiceKeyMonitor;
using varnelo::test::runFor;
using varnelo::test::runUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace protocol = varnelo::platform::keyservice;

namespace {

const std::string kRefusal =
    "varnelo-keys: refused: uid 1000 is not the user of the active session on seat0\n";

// The key service as far as its clients can tell: a socket that the test
// accepts on and answers through.
class FakeKeyService {
  public:
    explicit FakeKeyService(std::string path) : path_(std::move(path)) { listen(); }
    ~FakeKeyService() {
        for (int fd : clients_) ::close(fd);
        goAway();
    }

    // Stops listening, as a stopped service's socket does.
    void goAway() {
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(path_.c_str());
    }

    void listen() {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listenFd_, 8), 0);
    }

    // Whether a client is waiting to be accepted.
    bool clientWaiting() const {
        pollfd ready{listenFd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

    // The next client, waited for as long as a fault would take; -1 if none.
    int accept() {
        pollfd ready{listenFd_, POLLIN, 0};
        if (::poll(&ready, 1, 5000) != 1) return -1;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients_.push_back(fd);
        return fd;
    }

    static void say(int fd, const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    void hangUp(int fd) {
        std::erase(clients_, fd);
        ::close(fd);
    }

    // Whether the client at `fd` has hung up (with what it was sent unread,
    // the kernel calls that a reset).
    static bool clientGone(int fd) {
        pollfd ready{fd, POLLIN, 0};
        char byte;
        if (::poll(&ready, 1, 5000) != 1) return false;
        ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int listenFd_ = -1;
    std::vector<int> clients_;
};

std::string served(int presses = 0) {
    std::string bytes(1, static_cast<char>(protocol::kServedByte));
    bytes.append(static_cast<std::size_t>(presses), static_cast<char>(protocol::kPressByte));
    return bytes;
}

std::string presses(int count) {
    return std::string(static_cast<std::size_t>(count), static_cast<char>(protocol::kPressByte));
}

class ServiceKeyMonitorTest : public testing::Test {
  protected:
    void SetUp() override {
        char* made = g_dir_make_tmp("varnelo-keys-client-XXXXXX", nullptr);
        ASSERT_NE(made, nullptr);
        dir = made;
        g_free(made);
        service = std::make_unique<FakeKeyService>(dir + "/keys.sock");
        context = g_main_context_new();
    }

    void TearDown() override {
        monitor.reset();
        g_main_context_unref(context);
        service.reset();
        fs::remove_all(dir);
    }

    void makeMonitor() {
        monitor = std::make_unique<ServiceKeyMonitor>(context, service->path(), 20ms);
    }

    bool startCounting() {
        return monitor->start([this] {
            ++heard;
            if (std::this_thread::get_id() != testThread) offThread = true;
        });
    }

    std::string dir;
    std::unique_ptr<FakeKeyService> service;
    GMainContext* context = nullptr;
    std::unique_ptr<ServiceKeyMonitor> monitor;
    varnelo::test::LogCapture log;
    int heard = 0;
    bool offThread = false;
    std::thread::id testThread = std::this_thread::get_id();
};

TEST_F(ServiceKeyMonitorTest, EachByteAfterTheServiceServesItIsOnePressOnTheContextThread) {
    makeMonitor();
    ASSERT_TRUE(startCounting());
    int client = service->accept();
    ASSERT_GE(client, 0);
    FakeKeyService::say(client, served(2));  // the answer and two presses in one write
    ASSERT_TRUE(runUntil(context, [&] { return heard == 2; }));
    EXPECT_TRUE(monitor->served());
    FakeKeyService::say(client, presses(3));
    ASSERT_TRUE(runUntil(context, [&] { return heard == 5; }));
    EXPECT_FALSE(offThread);
    EXPECT_EQ(log.count("counting key presses through the key service at " + service->path()), 1u);
}

TEST_F(ServiceKeyMonitorTest, ARefusalIsLoggedOnceAndItAsksAgainUntilServed) {
    makeMonitor();
    ASSERT_TRUE(startCounting());
    for (int attempt = 0; attempt < 2; ++attempt) {
        int client = service->accept();
        ASSERT_GE(client, 0);
        FakeKeyService::say(client, kRefusal);
        service->hangUp(client);
        ASSERT_TRUE(runUntil(context, [&] { return service->clientWaiting(); }))
            << "no new attempt after refusal " << attempt + 1;
    }
    EXPECT_EQ(log.count("does not serve this user now: uid 1000 is not the user of the active "
                        "session on seat0; trying again every 20 ms"),
              1u)
        << "the log says it once, in the service's own words";
    EXPECT_EQ(heard, 0);

    int client = service->accept();
    FakeKeyService::say(client, served(1));
    ASSERT_TRUE(runUntil(context, [&] { return heard == 1; }));
}

TEST_F(ServiceKeyMonitorTest, AServiceThatGoesAwayIsWaitedForAndHeardAgainWhenBack) {
    makeMonitor();
    ASSERT_TRUE(startCounting());
    int client = service->accept();
    FakeKeyService::say(client, served(1));
    ASSERT_TRUE(runUntil(context, [&] { return heard == 1; }));

    // Stopped (an upgrade, a restart): the connection ends and the socket
    // is gone for a while.
    service->hangUp(client);
    service->goAway();
    ASSERT_TRUE(runUntil(context, [&] { return log.count("went away") == 1; }));
    EXPECT_FALSE(monitor->served());
    service->listen();
    ASSERT_TRUE(runUntil(context, [&] { return service->clientWaiting(); }))
        << "it did not come back to the socket";
    client = service->accept();
    FakeKeyService::say(client, served(2));
    ASSERT_TRUE(runUntil(context, [&] { return heard == 3; }));
    EXPECT_EQ(log.count("the key service is back"), 1u);
    EXPECT_EQ(log.count("went away"), 1u) << "one line for the whole absence";
}

TEST_F(ServiceKeyMonitorTest, StopHangsUpAndTriesNoMore) {
    makeMonitor();
    ASSERT_TRUE(startCounting());
    int client = service->accept();
    FakeKeyService::say(client, served());
    ASSERT_TRUE(runUntil(context, [&] { return monitor->served(); }));
    FakeKeyService::say(client, presses(1));
    monitor->stop();
    EXPECT_TRUE(FakeKeyService::clientGone(client));
    runFor(context, 100ms);
    EXPECT_EQ(heard, 0) << "a press unread at stop is not delivered";
    EXPECT_FALSE(service->clientWaiting()) << "a stopped monitor connected again";
    monitor->stop();  // twice is fine
}

TEST_F(ServiceKeyMonitorTest, StartFailsWithALogLineWhenNothingListens) {
    service->goAway();
    makeMonitor();
    EXPECT_FALSE(startCounting());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot reach the key service at " + service->path()),
              std::string::npos)
        << lines[0];
}

// The probe behind "can this process observe key presses", against a
// service that answers from a thread of its own.
struct AnswerCase {
    const char* what;
    std::function<void(FakeKeyService&)> serve;  // runs on the service's thread
    KeyServiceAnswer answer;
    std::string said;
    bool listening = true;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.what;
}

class KeyServiceProbe : public ServiceKeyMonitorTest,
                        public testing::WithParamInterface<AnswerCase> {};

TEST_P(KeyServiceProbe, TellsServedFromRefusedFromAbsent) {
    const AnswerCase& c = GetParam();
    if (!c.listening) service->goAway();
    std::thread answering([&] { c.serve(*service); });
    std::string said;
    EXPECT_EQ(askKeyService(service->path(), 500ms, &said), c.answer) << c.what;
    answering.join();
    EXPECT_EQ(said, c.said) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, KeyServiceProbe,
    testing::Values(
        AnswerCase{"served", [](FakeKeyService& s) { FakeKeyService::say(s.accept(), served()); },
                   KeyServiceAnswer::serving, ""},
        AnswerCase{"refused, in the service's words",
                   [](FakeKeyService& s) {
                       int fd = s.accept();
                       FakeKeyService::say(fd, kRefusal);
                       s.hangUp(fd);
                   },
                   KeyServiceAnswer::refused,
                   "uid 1000 is not the user of the active session on seat0"},
        AnswerCase{"hung up on without a word", [](FakeKeyService& s) { s.hangUp(s.accept()); },
                   KeyServiceAnswer::absent, ""},
        AnswerCase{"nothing listens", [](FakeKeyService&) {}, KeyServiceAnswer::absent, "", false}),
    [](const testing::TestParamInfo<AnswerCase>& param) {
        return "Case" + std::to_string(param.index);
    });

TEST_F(ServiceKeyMonitorTest, TheChooserTakesTheServiceAtVarneloKeysSocketWhenItServes) {
    g_setenv("VARNELO_KEYS_SOCKET", service->path().c_str(), TRUE);
    g_setenv("VARNELO_KEY_SOURCE", "service", TRUE);
    // The access check's connection, then the monitor's.
    std::thread answering([&] {
        int probe = service->accept();
        FakeKeyService::say(probe, served());
        int client = service->accept();
        FakeKeyService::say(client, served(1));
    });
    varnelo::platform::KeySourceProbes probes = varnelo::platform::systemKeySourceProbes();
    const varnelo::platform::KeySource* source = varnelo::platform::chooseKeySource(probes);
    ASSERT_NE(source, nullptr);
    auto chosen = source->makeMonitor(context, probes.env);
    EXPECT_EQ(chosen->source(), "service");
    ASSERT_TRUE(chosen->start([this] { ++heard; }));
    answering.join();
    EXPECT_TRUE(runUntil(context, [&] { return heard == 1; }));
    chosen.reset();
    g_unsetenv("VARNELO_KEY_SOURCE");
    g_unsetenv("VARNELO_KEYS_SOCKET");
}

}  // namespace
