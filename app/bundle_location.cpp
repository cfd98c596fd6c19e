// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/bundle_location.h"

#include <filesystem>
#include <system_error>

namespace varnelo::app {

namespace fs = std::filesystem;

std::string executablePath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

std::string executableDirectory() {
    const std::string exe = executablePath();
    return exe.empty() ? "." : fs::path(exe).parent_path().string();
}

std::optional<std::string> findBundle(const std::string& executableDir) {
    const fs::path dir(executableDir);
    for (const fs::path& candidate :
         {dir / "main.jsbundle", dir / ".." / "share" / "varnelo" / "main.jsbundle"}) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.lexically_normal().string();
    }
    return std::nullopt;
}

std::optional<std::string> existingBundle(const std::string& path) {
    // Only absence is decided here; what is there but is no script (a
    // folder, bytes that are not text) is the host's to refuse.
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (!exists && !ec) return std::nullopt;
    return path;
}

}  // namespace varnelo::app
