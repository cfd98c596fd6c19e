// SPDX-License-Identifier: GPL-3.0-or-later
// varnelo-keys as a program: its command line, the socket systemd passes
// it (socket activation), and a device named with --device, a FIFO of
// kernel input records as a test can feed one. The tests' build of the
// program stands in for logind with --seat-owner-uid.
#include "service/keys/service_main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/service/keys/service_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

using varnelo::test::ev;
using varnelo::test::ServiceClient;
namespace fs = std::filesystem;

namespace {

const char* program() {
    return VARNELO_KEYS_FOR_TESTS;
}

class KeyServiceProgram : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "varnelo-keys-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fifo = root + "/keyboard";
        socketPath = root + "/keys.sock";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Read and write: opening a FIFO for writing alone would wait for
        // its reader, and the service opens it only once a client is served.
        feed = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(feed, 0);
    }

    void TearDown() override {
        if (service > 0) {
            ::kill(service, SIGTERM);
            int status = 0;
            ::waitpid(service, &status, 0);
        }
        ::close(feed);
        fs::remove_all(root);
    }

    // Starts the program with `args`; `listenFd`, when given, is passed to
    // it as systemd passes a socket: descriptor 3, LISTEN_FDS=1 and its own
    // process id in LISTEN_PID.
    void start(std::vector<std::string> args, int listenFd = -1) {
        args.insert(args.begin(), program());
        const pid_t parent = ::getpid();
        service = ::fork();
        if (service == 0) {
            varnelo::test::endWithParent(parent);
            if (listenFd >= 0) {
                ::dup2(listenFd, 3);  // dup2 clears close-on-exec on the copy
                ::setenv("LISTEN_FDS", "1", 1);
                ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
            }
            std::vector<char*> argv;
            argv.reserve(args.size() + 1);
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (listenFd >= 0) ::close(listenFd);
    }

    // Types `count` letters into the FIFO.
    void type(int count) const {
        std::vector<input_event> events;
        for (int i = 0; i < count; ++i) {
            events.insert(events.end(), {ev(EV_KEY, KEY_A, 1), ev(EV_SYN, SYN_REPORT, 0),
                                         ev(EV_KEY, KEY_LEFTCTRL, 1), ev(EV_SYN, SYN_REPORT, 0),
                                         ev(EV_KEY, KEY_A, 0), ev(EV_SYN, SYN_REPORT, 0)});
        }
        auto size = events.size() * sizeof(input_event);
        ASSERT_EQ(::write(feed, events.data(), size), static_cast<ssize_t>(size));
    }

    // A client once the program listens. The socket's file is there from
    // bind() on, a moment before listen(), and a connection in between is
    // refused: so connections are tried until one is taken.
    std::unique_ptr<ServiceClient> connectWhenListening() {
        std::unique_ptr<ServiceClient> client;
        EXPECT_TRUE(varnelo::test::waitUntil([&] {
            client = std::make_unique<ServiceClient>(socketPath);
            return client->connected();
        })) << "the program never listened at "
            << socketPath;
        return client;
    }

    std::string root;
    std::string fifo;
    std::string socketPath;
    int feed = -1;
    pid_t service = -1;
    const std::string me = std::to_string(::geteuid());
};

TEST_F(KeyServiceProgram, ServesOnTheSocketSystemdPasses) {
    int listenFd = varnelo::test::listenAt(socketPath);
    ASSERT_GE(listenFd, 0);
    start({"--device", fifo, "--seat-owner-uid", me}, listenFd);
    ServiceClient client(socketPath);
    ASSERT_EQ(client.verdict(), "");
    type(3);
    ASSERT_TRUE(client.waitForPresses(3));
    EXPECT_TRUE(client.onlyPressBytes()) << "Control counted, or a byte other than a press";
}

TEST_F(KeyServiceProgram, ListensWhereItIsToldReplacingAStaleSocket) {
    // A socket left behind by a run that did not end cleanly.
    ::close(varnelo::test::listenAt(socketPath));
    start({"--socket", socketPath, "--device", fifo, "--seat-owner-uid", me});
    // The old socket refuses connections until the program has replaced it.
    std::unique_ptr<ServiceClient> client;
    ASSERT_TRUE(varnelo::test::waitUntil([&] {
        client = std::make_unique<ServiceClient>(socketPath);
        return client->connected();
    }));
    ASSERT_EQ(client->verdict(), "");
    struct stat made {};
    ASSERT_EQ(::stat(socketPath.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0666u) << "every user must be able to ask";
    type(2);
    EXPECT_TRUE(client->waitForPresses(2));
}

TEST_F(KeyServiceProgram, RefusesAnyoneButTheSeatsUser) {
    start({"--socket", socketPath, "--device", fifo, "--seat-owner-uid",
           std::to_string(::geteuid() + 1)});
    auto client = connectWhenListening();
    EXPECT_EQ(client->verdict(), "varnelo-keys: refused: uid " + me +
                                     " is not the user of the active session on seat0\n");
}

struct CommandLineCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string says;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.what;
}

class KeyServiceCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(KeyServiceCommandLine, EndsWithAStatusAndALineThatSaysWhy) {
    const CommandLineCase& c = GetParam();
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    auto run =
        varnelo::test::runChild(argv, {}, {"LISTEN_FDS", "LISTEN_PID"}, std::chrono::seconds(10),
                                [&](const std::string& line) { output += line + "\n"; });
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << output;
    EXPECT_NE(output.find(c.says), std::string::npos) << c.what << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, KeyServiceCommandLine,
    testing::Values(CommandLineCase{"an unknown option",
                                    {"--seat-owner-uid", "0", "--grab"},
                                    varnelo::keys::kExitUsage,
                                    "unknown option --grab"},
                    CommandLineCase{"an option without its value",
                                    {"--seat-owner-uid", "0", "--device"},
                                    varnelo::keys::kExitUsage,
                                    "--device needs a value"},
                    CommandLineCase{"neither systemd's socket nor --socket",
                                    {"--seat-owner-uid", "0"},
                                    varnelo::keys::kExitUnavailable,
                                    "no socket to serve"},
                    CommandLineCase{"a socket path that is some other file",
                                    {"--seat-owner-uid", "0", "--socket", "/etc/hostname"},
                                    varnelo::keys::kExitUnavailable,
                                    "/etc/hostname exists and is not a socket"},
                    CommandLineCase{
                        "the help", {"--help", "--seat-owner-uid", "0"}, 0, "--device PATH"}),
    [](const testing::TestParamInfo<CommandLineCase>& param) {
        return "Case" + std::to_string(param.index);
    });

}  // namespace
