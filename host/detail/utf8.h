// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: UTF-8 bytes to the UTF-16 that JavaScriptCore takes, checked.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo::host::detail {

// `bytes` as UTF-16, every byte counted (a NUL is a character like any
// other). Nothing when `bytes` is not well-formed UTF-8 (a stray or missing
// continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF); `badOffset` then gets the offset of the first bad sequence.
// Thread: any.
std::optional<std::u16string> utf16FromUtf8(std::string_view bytes, std::size_t* badOffset);

}  // namespace varnelo::host::detail
