// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Varnelo's own data (its icons) sits in <prefix>/share beside <prefix>/bin
// when installed, and in <build>/share in the build tree. A prefix of the
// user's choosing is not on the desktop's data path, so the application
// adds its own folder at start; the tray then finds Varnelo's icon there and
// tells the panel where it is.

#include <optional>
#include <string>

namespace varnelo::app {

// The data folder of an executable in `executableDir` that holds icons, or
// absent. The build tree's folder wins over an installed one.
// Thread: any.
std::optional<std::string> ownDataDirectory(const std::string& executableDir);

// `dataDirs` (a colon-separated XDG_DATA_DIRS value, empty for unset) with
// `dir` put first, unless it is already there. An unset value stands for
// the XDG default, which is kept after `dir`.
std::string withDataDirectory(const std::string& dataDirs, const std::string& dir);

// Puts the executable's own data folder on XDG_DATA_DIRS.
// Thread: main thread, before any other thread starts (it changes the
// environment).
void exportOwnDataDirectory();

}  // namespace varnelo::app
