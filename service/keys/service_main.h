// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// varnelo-keys' command line and start-up, shared by the program and the
// tests' build of it (which adds a seat of its own).

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/keys/seat.h"

namespace varnelo::keys {

struct ServiceOptions {
    // Listen here rather than on the socket systemd passes.
    std::optional<std::string> socketPath;
    // Read exactly these devices rather than the keyboards in /dev/input.
    std::vector<std::string> devices;
    std::string seat = "seat0";
    bool help = false;
};

// Exit statuses, as sysexits.h numbers them.
inline constexpr int kExitUsage = 64;
inline constexpr int kExitUnavailable = 69;

extern const char* const kUsage;

// The options in `args` (without the program's name); none, with `error`
// said, for a command line that cannot be understood.
std::optional<ServiceOptions> parseServiceOptions(std::span<char* const> args, std::string& error);

// Sets up the listening socket and the keyboards and serves `seat`'s user
// until the process is ended. Answers the exit status; failures are said on
// stderr.
int serveKeys(const ServiceOptions& options, Seat& seat);

}  // namespace varnelo::keys
