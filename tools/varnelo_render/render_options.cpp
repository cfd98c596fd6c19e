// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/varnelo_render/render_options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "synth/units.h"

namespace varnelo::tools {
namespace {

// An hour of audio is 1.27 GB of float WAV: more is surely a typo.
constexpr double kLongestRender = 3600.0;
// More presses than this per second are closer to a buzz than to typing,
// and would run the click pool full anyway.
constexpr double kMostKeysPerSecond = 1000.0;

// Accepts only text that is a number from first to last character: "10s", " 10" and "+10" give
// nullopt, while "1e3" gives 1000.
std::optional<double> parseNumber(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars also reads "inf" and "nan". NaN has to stop here, since it compares false with
    // both limits and would slip through the setters' range checks.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// The integer type sets the limits: too large a value comes back as an error code instead of
// wrapping, and a minus sign is refused for unsigned types. "4.0" fails because parsing stops at
// the point.
template <class Integer>
std::optional<Integer> parseInteger(const std::string& text) {
    Integer value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

ParsedCommandLine parseRenderOptions(const std::vector<std::string>& arguments) {
    ParsedCommandLine result;
    RenderOptions options;
    // Returns a copy of result with options still unset. helpRequested survives, so "--help
    // --bogus" reports both the request for help and the error.
    auto refuse = [&result](std::string message) {
        result.error = std::move(message);
        return result;
    };

    using Setter = std::function<std::optional<std::string>(const std::string&)>;
    auto rangeMessage = [](const std::string& name, const std::string& range) {
        return "--" + name + " takes " + range;
    };
    // The setters hold references to this call's options and rangeMessage, so the table is built
    // anew on each call and must not outlive it. A setter returns nullopt on success, otherwise
    // the start of a message that the loop completes.
    const std::map<std::string, Setter> valued = {
        {"seconds",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto n = parseNumber(v);
             // Checked before the frame count so that llround gets a bounded, positive product.
             if (!n || *n <= 0 || *n > kLongestRender) {
                 return rangeMessage("seconds", "a number of seconds above 0, at most 3600");
             }
             // Shorter than half a frame rounds to none: an empty file that
             // looks like a render is worse than a refusal.
             if (std::llround(*n * synth::kSampleRate) < 1) {
                 return rangeMessage("seconds", "at least one frame (1/44100 s)");
             }
             options.seconds = *n;
             return std::nullopt;
         }},
        {"keys-per-second",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto n = parseNumber(v);
             // Unlike seconds, zero is valid here and means no key presses.
             if (!n || *n < 0 || *n > kMostKeysPerSecond) {
                 return rangeMessage("keys-per-second", "a number from 0 to 1000");
             }
             options.keysPerSecond = *n;
             return std::nullopt;
         }},
        {"sound-preset",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto n = parseInteger<std::int64_t>(v);
             if (!n || *n < 0 || *n > 4) {
                 return rangeMessage("sound-preset", "a whole number from 0 to 4");
             }
             options.soundPreset = *n;
             return std::nullopt;
         }},
        {"click-preset",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto n = parseInteger<std::int64_t>(v);
             if (!n || *n < 0 || *n > 3) {
                 return rangeMessage("click-preset", "a whole number from 0 to 3");
             }
             options.clickPreset = *n;
             return std::nullopt;
         }},
        {"music-volume",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto n = parseNumber(v);
             if (!n || *n < 0 || *n > 2)
                 return rangeMessage("music-volume", "a number from 0 to 2");
             options.musicVolume = *n;
             return std::nullopt;
         }},
        {"click-volume",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto n = parseNumber(v);
             if (!n || *n < 0 || *n > 2)
                 return rangeMessage("click-volume", "a number from 0 to 2");
             options.clickVolume = *n;
             return std::nullopt;
         }},
        {"seed",
         [&](const std::string& v) -> std::optional<std::string> {
             const auto n = parseInteger<std::uint64_t>(v);
             // No range test is needed, as every 64-bit unsigned value is a valid seed.
             if (!n) return rangeMessage("seed", "a whole number from 0 to 18446744073709551615");
             options.seed = *n;
             return std::nullopt;
         }},
        {"out",
         [&](const std::string& v) -> std::optional<std::string> {
             // An empty name has to be refused, because an empty out already means that no file is
             // written.
             if (v.empty()) return std::string("--out takes a file name");
             options.out = v;
             return std::nullopt;
         }},
    };

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // rfind from position 0 tests only the prefix. A bare "--" is refused too, as are "-h" and
        // plain words.
        if (argument.rfind("--", 0) != 0 || argument.size() == 2) {
            return refuse("unexpected argument '" + argument + "'");
        }
        std::string name = argument.substr(2);
        std::optional<std::string> inlineValue;
        // Only the first '=' splits, so "--out=a=b.wav" names the file "a=b.wav". "--out=" yields
        // a present but empty value, which goes to the setter instead of taking the next argument.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        // Flags are settled before the table lookup so they never consume the following argument.
        // Help does not end the parse; later arguments are still checked.
        if (name == "help" || name == "no-clicks") {
            if (inlineValue) return refuse("--" + name + " takes no value");
            if (name == "help")
                result.helpRequested = true;
            else
                options.clicks = false;
            continue;
        }
        const auto setter = valued.find(name);
        if (setter == valued.end()) return refuse("unknown option '--" + name + "'");
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < arguments.size()) {
            // Advancing i here keeps the loop from reading the value as an option. The value is
            // taken even when it starts with a dash, so "--seed -1" gets the seed's range message.
            value = arguments[++i];
        } else {
            return refuse("--" + name + " needs a value");
        }
        // Gives, for example, "--sound-preset takes a whole number from 0 to 4, not '7'". When an
        // option is repeated, the last value wins, but an earlier bad one still refuses the line.
        if (auto message = setter->second(value)) {
            return refuse(*message + ", not '" + value + "'");
        }
    }
    result.options = options;
    return result;
}

// The literal has static storage, so the caller must not free it. Its defaults and limits are
// written by hand and have to change together with RenderOptions and the setters.
const char* renderUsage() {
    return "Usage: varnelo-render [options]\n"
           "Renders Varnelo's sound offline: a simulated typist at a steady pace, the\n"
           "metronome's accompaniment through the delay and the reverb, and the key\n"
           "clicks, to a 32-bit float WAV file (44100 Hz, stereo). The same options and\n"
           "seed always give the same file.\n"
           "\n"
           "  --seconds S           length of the render (default 10, at most 3600)\n"
           "  --keys-per-second K   evenly spaced key presses; 0 for none (default 4)\n"
           "  --sound-preset N      0 triangle, 1 square, 2 soft sine, 3 two partials,\n"
           "                        4 no music (default 0)\n"
           "  --click-preset N      click model 0 to 3 (default 0)\n"
           "  --no-clicks           key presses raise the energy but play no click\n"
           "  --music-volume V      the music's level, 0 to 2; 1 as rendered (default 1)\n"
           "  --click-volume V      the clicks' level, 0 to 2; 1 as rendered (default 1)\n"
           "  --seed N              seeds the composer's draws and the click noise\n"
           "                        (default 1)\n"
           "  --out FILE.wav        where to write; without it nothing is written and\n"
           "                        only the summary is printed\n"
           "  --help                this text\n"
           "\n"
           "Prints the duration, peak, RMS, the number of samples beyond full scale and\n"
           "the render speed as a multiple of real time. Exit status 2 for bad options.\n";
}

}  // namespace varnelo::tools
