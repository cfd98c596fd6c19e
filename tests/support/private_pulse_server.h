#pragma once
// A private PulseAudio daemon with one null sink ("nullsink", 44 100 Hz
// stereo) for one test or benchmark, in a fresh runtime directory. While it
// lives, HOME and XDG_RUNTIME_DIR point at that directory and PULSE_SERVER
// is unset, so every client of this process, SDL included, finds it; the
// old values come back when it goes.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnelo::test {

class PrivatePulseServer {
  public:
    PrivatePulseServer();
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // Whether the daemon came up and accepts clients.
    bool running() const { return pid_ > 0; }
    // The directory that holds its runtime directory and logs.
    const std::filesystem::path& root() const { return root_; }

    // Ends the daemon (SIGKILL, as a crash would) and waits until it is gone.
    void kill();
    // Starts it again in the same runtime directory, where its clients look
    // for it. Returns whether it came up.
    bool restart();

  private:
    void launch();

    std::filesystem::path root_;
    pid_t pid_ = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace varnelo::test
