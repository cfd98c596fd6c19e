#include "tests/support/private_pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/child_process.h"

namespace varnelo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PrivatePulseServer::PrivatePulseServer() {
    char pattern[] = "/tmp/varnelo-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    const fs::path runtime = root_ / "run";
    fs::create_directory(runtime);
    chmod(runtime.c_str(), 0700);
    for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER"}) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    unsetenv("PULSE_SERVER");

    launch();
}

void PrivatePulseServer::launch() {
    const fs::path runtime = root_ / "run";
    const std::string log = (root_ / "pulseaudio.log").string();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        endWithParent(parent);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
               "--use-pid-file=no", "--log-target=stderr", "-L",
               "module-null-sink sink_name=nullsink rate=44100 channels=2", "-L",
               "module-native-protocol-unix auth-anonymous=1", static_cast<char*>(nullptr));
        _exit(127);
    }
    const fs::path socket = runtime / "pulse" / "native";
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (pid_ > 0 && !fs::exists(socket)) {
        if (std::chrono::steady_clock::now() > deadline || waitpid(pid_, nullptr, WNOHANG) != 0) {
            ::kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
}

void PrivatePulseServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // A killed daemon leaves its socket behind.
    std::error_code ignored;
    fs::remove(root_ / "run" / "pulse" / "native", ignored);
}

bool PrivatePulseServer::restart() {
    kill();
    launch();
    return running();
}

PrivatePulseServer::~PrivatePulseServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    for (const auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

}  // namespace varnelo::test
