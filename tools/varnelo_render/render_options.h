// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The command line of varnelo-render.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnelo::tools {

struct RenderOptions {
    double seconds = 10.0;
    double keysPerSecond = 4.0;    // 0: no key presses
    std::int64_t soundPreset = 0;  // 0..4; 4 plays no music
    std::int64_t clickPreset = 0;  // 0..3
    bool clicks = true;
    double musicVolume = 1.0;  // 0..2, the menu's "Music Volume"
    double clickVolume = 1.0;  // 0..2, the menu's "Click Volume"
    std::uint64_t seed = 1;
    std::string out;  // empty: measure only, write no file
};

struct ParsedCommandLine {
    std::optional<RenderOptions> options;  // set when the line was valid
    bool helpRequested = false;
    std::string error;  // why the line was refused
};

// Reads the arguments after the program name: `--name value` or
// `--name=value`. An unknown option, a missing or malformed value, or a value
// out of range is refused with a message naming it.
// Thread: any.
ParsedCommandLine parseRenderOptions(const std::vector<std::string>& arguments);

// The text of --help.
const char* renderUsage();

}  // namespace varnelo::tools
