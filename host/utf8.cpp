// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/utf8.h"

#include <cstdint>

namespace varnelo::host::detail {

std::optional<std::u16string> utf16FromUtf8(std::string_view bytes, std::size_t* badOffset) {
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes yields one unit, and one of four
    // bytes yields two.
    out.reserve(bytes.size());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    auto byteAt = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    while (i < size) {
        const std::uint8_t lead = byteAt(i);
        std::uint32_t code = 0;
        std::size_t length = 0;
        std::uint32_t least = 0;  // the smallest code point of this length
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            length = 2;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            length = 3;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            length = 4;
            least = 0x10000;
        }
        // The length is still 0 when the lead is a stray continuation byte or 0xF8 and above.
        bool good = length != 0 && i + length <= size;
        for (std::size_t k = 1; good && k < length; ++k) {
            const std::uint8_t next = byteAt(i + k);
            good = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms fail on `least`: C0 80 decodes to 0, below 0x80. Surrogates are no
        // characters of their own in UTF-8.
        good = good && code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!good) {
            if (badOffset) *badOffset = i;
            return std::nullopt;
        }
        // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten bits 0x200 give
        // DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

}  // namespace varnelo::host::detail
