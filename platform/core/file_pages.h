// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Handing a library's code back to the kernel. A program that spends most
// of its life waiting keeps resident every page its start-up ever touched;
// the kernel only takes clean file pages back under memory pressure, and
// until then they count against the program and hold page cache nobody
// uses. Paging them out frees them at once; a page that is needed again is
// read back on its first touch, from the page cache if it is still there.

#include <cstddef>
#include <string>

namespace varnelo::platform {

struct FilePagesRelease {
    // The file whose pages were handed back, as the kernel names it.
    std::string file;
    // Its mappings that were paged out, and the bytes they held resident
    // just before and just after (pages that other processes map too
    // stay).
    std::size_t mappings = 0;
    std::size_t residentBytesBefore = 0;
    std::size_t residentBytesAfter = 0;
    // Empty on success: why nothing (or not everything) was released.
    std::string error;
};

// Pages out the read-only mappings of the file mapped at `address` (any
// address in a library's code, say): its code and constants. A mapping
// that holds pages of its own (relocated data the loader wrote, a private
// copy) is left alone, so no written page is ever sent to swap; pages
// other processes map too stay where they are. Needs Linux 5.4 or later
// (MADV_PAGEOUT); an older kernel gives an error and changes nothing.
// Thread: any. Reads /proc/self/smaps: not for a real-time thread.
FilePagesRelease releaseFilePagesAt(const void* address);

}  // namespace varnelo::platform
