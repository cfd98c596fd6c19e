// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The text of the settings file: one JSON object whose members are all
// strings, written one member a line in key order so that a person can read
// it and a diff of two versions is short.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo::platform {

using SettingsMap = std::map<std::string, std::string, std::less<>>;

// Whether `text` is UTF-8 (NUL characters included), as every key and value
// must be for the file to read back.
// Thread: any.
bool isSettingsText(std::string_view text);

// The file's text for `items`: valid JSON, UTF-8, ending in a newline.
// Thread: any.
std::string encodeSettings(const SettingsMap& items);

struct DecodedSettings {
    std::optional<SettingsMap> items;  // set when the text was a good file
    std::string error;                 // otherwise what is wrong, with its byte offset
};

// Reads a file written by encodeSettings, or by hand: any JSON whitespace,
// escapes and member order. Anything but one object of string members in
// valid UTF-8 is refused; of two members with one key the last wins.
// Thread: any.
DecodedSettings decodeSettings(std::string_view text);

}  // namespace varnelo::platform
