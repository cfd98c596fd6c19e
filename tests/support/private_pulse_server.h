// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private sound server with one null sink ("nullsink", 44 100 Hz stereo,
// the default) for one test or benchmark, in a fresh runtime directory:
// PulseAudio, or PipeWire with WirePlumber and its pulse server (what
// current GNOME and KDE desktops run), which clients reach the same way.
// While it lives, HOME and XDG_RUNTIME_DIR point at that directory and
// PULSE_SERVER is unset, so every client of this process, SDL included,
// finds it; the old values come back when it goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnelo::test {

enum class SoundServer { pulseaudio, pipewire };

// "PulseAudio" or "PipeWire", for test names and messages.
const char* soundServerName(SoundServer server);
// Whether the programs that `server` needs are installed.
bool soundServerInstalled(SoundServer server);

class PrivatePulseServer {
  public:
    explicit PrivatePulseServer(SoundServer server = SoundServer::pulseaudio);
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // Whether the server came up, with its null sink as the default, and
    // accepts clients.
    bool running() const { return !pids_.empty(); }
    // The directory that holds its runtime directory and logs.
    const std::filesystem::path& root() const { return root_; }
    SoundServer server() const { return server_; }
    // The server's own processes, for measuring what they cost.
    std::vector<pid_t> pids() const;
    // The end of each of its programs' logs, for a failure's message.
    std::string logs() const;
    // What went wrong when it did not come up (empty when it did).
    const std::string& failure() const { return failure_; }

    // Ends the server (SIGKILL, as a crash would) and waits until it is
    // gone.
    void kill();
    // Starts it again in the same runtime directory, where its clients look
    // for it. Returns whether it came up.
    bool restart();

  private:
    void launch();
    bool launchPulseAudio();
    bool launchPipeWire();
    std::chrono::milliseconds timeLeft() const;
    bool failed(std::string what);
    pid_t spawn(const std::vector<std::string>& argv, const std::string& logName,
                const std::vector<std::string>& environment = {});

    SoundServer server_;
    std::filesystem::path root_;
    std::vector<pid_t> pids_;  // the server's processes (a bus daemon not among them)
    pid_t bus_ = -1;           // PipeWire's session bus, which WirePlumber needs
    std::string busAddress_;
    std::chrono::steady_clock::time_point startBy_;
    std::string failure_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace varnelo::test
