// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/core/file_pages.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21  // Linux 5.4; older C libraries lack the name
#endif

namespace varnelo::platform {
namespace {

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string permissions;
    std::string path;
    std::size_t residentKiB = 0;
    std::size_t anonymousKiB = 0;
};

// A mapping's first line: "start-end perms offset dev inode [path]".
bool parseHeader(const std::string& line, Mapping& mapping) {
    std::istringstream in(line);
    std::string range;
    std::string offset;
    std::string device;
    std::string inode;
    if (!(in >> range >> mapping.permissions >> offset >> device >> inode)) return false;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos || mapping.permissions.size() != 4) return false;
    try {
        mapping.start = std::stoull(range.substr(0, dash), nullptr, 16);
        mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    } catch (const std::exception&) {
        return false;
    }
    std::getline(in, mapping.path);
    mapping.path.erase(0, mapping.path.find_first_not_of(' '));
    return mapping.start < mapping.end;
}

// "Rss:    123 kB" gives 123 for "Rss:".
bool readKiB(const std::string& line, std::string_view field, std::size_t& value) {
    if (line.compare(0, field.size(), field) != 0) return false;
    value = std::strtoull(line.c_str() + field.size(), nullptr, 10);
    return true;
}

std::vector<Mapping> ownMappings() {
    std::vector<Mapping> mappings;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line)) {
        Mapping header;
        // Field lines start with a name and a colon; a header never does.
        const std::size_t space = line.find(' ');
        const bool isField = space != std::string::npos && space > 0 && line[space - 1] == ':';
        if (!isField && parseHeader(line, header)) {
            mappings.push_back(std::move(header));
        } else if (!mappings.empty()) {
            readKiB(line, "Rss:", mappings.back().residentKiB) ||
                readKiB(line, "Anonymous:", mappings.back().anonymousKiB);
        }
    }
    return mappings;
}

// The mappings of `file` that may be paged out: read-only, with no page of
// their own.
bool releasable(const Mapping& m, const std::string& file) {
    return m.path == file && m.permissions[1] != 'w' && m.anonymousKiB == 0;
}

}  // namespace

FilePagesRelease releaseFilePagesAt(const void* address) {
    FilePagesRelease release;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    const std::vector<Mapping> mappings = ownMappings();
    for (const Mapping& m : mappings) {
        if (m.start <= at && at < m.end) release.file = m.path;
    }
    if (release.file.empty() || release.file.front() != '/') {
        release.file.clear();
        release.error = "no file is mapped at that address";
        return release;
    }
    for (const Mapping& m : mappings) {
        if (!releasable(m, release.file)) continue;
        // The kernel's own addresses of this process's mappings.
        void* start = reinterpret_cast<void*>(m.start);  // NOLINT(performance-no-int-to-ptr)
        if (madvise(start, m.end - m.start, MADV_PAGEOUT) != 0) {
            const int error = errno;
            release.error = std::string("paging out ") + release.file + ": " + std::strerror(error);
            // A kernel without MADV_PAGEOUT says so for every mapping.
            if (error == EINVAL) return release;
            continue;
        }
        ++release.mappings;
        release.residentBytesBefore += m.residentKiB * 1024;
    }
    for (const Mapping& m : ownMappings()) {
        if (releasable(m, release.file)) release.residentBytesAfter += m.residentKiB * 1024;
    }
    return release;
}

}  // namespace varnelo::platform
