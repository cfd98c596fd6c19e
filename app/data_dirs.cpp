// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/data_dirs.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "app/bundle_location.h"

namespace varnelo::app {

namespace fs = std::filesystem;

std::optional<std::string> ownDataDirectory(const std::string& executableDir) {
    const fs::path dir(executableDir);
    for (const fs::path& candidate : {dir / "share", dir / ".." / "share"}) {
        std::error_code ec;
        if (fs::is_directory(candidate / "icons" / "hicolor", ec)) {
            // Resolves the ".." and symlinks, so /opt/v/bin/../share becomes /opt/v/share and can
            // match an existing entry, which is compared as plain text.
            fs::path canonical = fs::weakly_canonical(candidate, ec);
            return (ec ? candidate.lexically_normal() : canonical).string();
        }
    }
    return std::nullopt;
}

std::string withDataDirectory(const std::string& dataDirs, const std::string& dir) {
    std::string current = dataDirs.empty() ? "/usr/local/share:/usr/share" : dataDirs;
    std::stringstream parts(current);
    for (std::string part; std::getline(parts, part, ':');) {
        // An entry with one trailing slash counts as the same folder, and its position is left
        // alone: /usr/share:/opt/v/share/ comes back unchanged for /opt/v/share.
        if (part == dir || part == dir + "/") return current;
    }
    return dir + ":" + current;
}

void exportOwnDataDirectory() {
    auto dir = ownDataDirectory(executableDirectory());
    if (!dir) return;
    const char* current = std::getenv("XDG_DATA_DIRS");
    g_setenv("XDG_DATA_DIRS", withDataDirectory(current ? current : "", *dir).c_str(), TRUE);
}

}  // namespace varnelo::app
