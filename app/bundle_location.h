// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the script bundle is: `main.jsbundle` next to the executable (the
// build tree) or in <prefix>/share/varnelo/ beside <prefix>/bin (installed).

#include <optional>
#include <string>

namespace varnelo::app {

// The running executable's absolute path, or empty when the system cannot
// tell.
// Thread: any.
std::string executablePath();

// The directory of the running executable ("." when unknown).
// Thread: any.
std::string executableDirectory();

// The bundle for an executable in `executableDir`, or absent when there is
// none. Looks at the file system on every call.
// Thread: any.
std::optional<std::string> findBundle(const std::string& executableDir);

// `path`, or absent when nothing is there: a bundle given on the command
// line that does not exist is no bundle, exactly as a missing installed
// one. Something there that is not a script is for the host to refuse.
// Thread: any.
std::optional<std::string> existingBundle(const std::string& path);

}  // namespace varnelo::app
