// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/private_pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace varnelo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tries the PATH entries in turn; where no colon is left, the string's size is the end. For
// "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13, then start is 14, past the size of 13, and
// the loop ends.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    const std::string dirs = path;
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Runs a command of the shell with the process's environment; its status.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

const char* soundServerName(SoundServer server) {
    return server == SoundServer::pulseaudio ? "PulseAudio" : "PipeWire";
}

bool soundServerInstalled(SoundServer server) {
    if (!onPath("pactl")) return false;
    if (server == SoundServer::pulseaudio) return onPath("pulseaudio");
    return onPath("pipewire") && onPath("wireplumber") && onPath("pipewire-pulse") &&
           onPath("dbus-daemon");
}

PrivatePulseServer::PrivatePulseServer(SoundServer server) : server_(server) {
    char pattern[] = "/tmp/varnelo-sound-XXXXXX";
    // On failure root_ and saved_ stay empty, so running() is false and the destructor has nothing
    // to restore or delete.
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

std::vector<pid_t> PrivatePulseServer::pids() const {
    return pids_;
}

std::string PrivatePulseServer::logs() const {
    std::string text;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(root_, ignored)) {
        if (entry.path().extension() != ".log") continue;
        std::ifstream in(entry.path());
        std::ostringstream read;
        read << in.rdbuf();
        std::string all = read.str();
        // Keeps the last 2000 bytes: of a 5000-byte log, "..." and bytes 3000 to 4999.
        if (all.size() > 2000) all = "..." + all.substr(all.size() - 2000);
        text += "== " + entry.path().filename().string() + "\n" + all + "\n";
    }
    return text;
}

pid_t PrivatePulseServer::spawn(const std::vector<std::string>& argv, const std::string& logName,
                                const std::vector<std::string>& environment) {
    const std::string log = (root_ / (logName + ".log")).string();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        endWithParent(parent);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        for (const auto& kv : environment) putenv(strdup(kv.c_str()));
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        args.reserve(copy.size() + 1);
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void PrivatePulseServer::launch() {
    failure_.clear();
    // One limit for the whole start-up, far beyond what it takes: under
    // load, with other tests starting servers of their own, any one step
    // (pipewire-pulse's first answer, say) may take many seconds.
    startBy_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const bool up = server_ == SoundServer::pulseaudio ? launchPulseAudio() : launchPipeWire();
    if (!up) kill();
}

std::chrono::milliseconds PrivatePulseServer::timeLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        startBy_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

bool PrivatePulseServer::failed(std::string what) {
    failure_ = std::move(what);
    return false;
}

bool PrivatePulseServer::launchPulseAudio() {
    const pid_t pid = spawn(
        {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "--log-target=stderr", "-L", "module-null-sink sink_name=nullsink rate=44100 channels=2",
         "-L", "module-native-protocol-unix auth-anonymous=1"},
        "pulseaudio");
    if (pid <= 0) return failed("pulseaudio could not be started");
    pids_.push_back(pid);
    const fs::path socket = root_ / "run" / "pulse" / "native";
    if (!waitUntil([&] { return fs::exists(socket) && waitpid(pid, nullptr, WNOHANG) == 0; },
                   timeLeft()))
        return failed("pulseaudio made no socket");
    return true;
}

bool PrivatePulseServer::launchPipeWire() {
    const fs::path runtime = root_ / "run";
    // WirePlumber, which links streams to sinks, wants a session bus.
    if (bus_ <= 0) {
        busAddress_ = "unix:path=" + (runtime / "bus").string();
        bus_ = spawn(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress_},
            "dbus");
        if (bus_ <= 0 || !waitUntil([&] { return fs::exists(runtime / "bus"); }, timeLeft()))
            return failed("the session bus for WirePlumber did not come up");
    }
    const std::vector<std::string> environment{"DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                               "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                               "XDG_STATE_HOME=" + (root_ / "state").string()};
    const pid_t pipewire = spawn({"pipewire"}, "pipewire", environment);
    if (pipewire <= 0) return failed("pipewire could not be started");
    pids_.push_back(pipewire);
    if (!waitUntil([&] { return fs::exists(runtime / "pipewire-0"); }, timeLeft()))
        return failed("pipewire made no socket");
    const pid_t wireplumber = spawn({"wireplumber"}, "wireplumber", environment);
    const pid_t pulse = spawn({"pipewire-pulse"}, "pipewire-pulse", environment);
    if (wireplumber <= 0 || pulse <= 0)
        return failed("wireplumber or pipewire-pulse could not be started");
    pids_.push_back(wireplumber);
    pids_.push_back(pulse);
    if (!waitUntil([] { return run("pactl info >/dev/null 2>&1") == 0; }, timeLeft(), 20ms))
        return failed("pipewire-pulse did not answer pactl");
    // A 44 100 Hz null sink as the default output, as on PulseAudio.
    if (run("pactl load-module module-null-sink sink_name=nullsink rate=44100 channels=2 "
            ">/dev/null 2>&1") != 0)
        return failed("the null sink could not be loaded");
    if (!waitUntil([] { return run("pactl list short sinks 2>/dev/null | grep -q nullsink") == 0; },
                   timeLeft(), 20ms))
        return failed("the null sink never showed");
    if (!waitUntil(
            [] {
                return run("pactl set-default-sink nullsink >/dev/null 2>&1") == 0 &&
                       run("pactl info 2>/dev/null | grep -q 'Default Sink: nullsink'") == 0;
            },
            timeLeft(), 20ms))
        return failed("the null sink did not become the default");
    return true;
}

void PrivatePulseServer::kill() {
    // The pulse server first, so that no client sees it linger without its
    // graph.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        ::kill(*it, SIGKILL);
        waitpid(*it, nullptr, 0);
    }
    pids_.clear();
    // A killed server leaves its sockets behind.
    std::error_code ignored;
    // The launch functions take a socket file as the sign of a server that is up; a stale one
    // would end their wait too early after a restart.
    fs::remove(root_ / "run" / "pulse" / "native", ignored);
    fs::remove(root_ / "run" / "pipewire-0", ignored);
    fs::remove(root_ / "run" / "pipewire-0.lock", ignored);
}

bool PrivatePulseServer::restart() {
    kill();
    launch();
    return running();
}

// The bus goes after the programs that use it, and the directory last, when the processes that log
// there have been waited for.
PrivatePulseServer::~PrivatePulseServer() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
        ::kill(*it, SIGTERM);
        waitpid(*it, nullptr, 0);
    }
    if (bus_ > 0) {
        ::kill(bus_, SIGTERM);
        waitpid(bus_, nullptr, 0);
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
