// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/value_conversions.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "platform/core/log.h"

namespace varnelo::host {

namespace {
// Built on first use, so that static objects in other source files can register before main, in
// whatever order they are initialised.
std::map<std::string, detail::ConversionEntry, std::less<>>& conversions() {
    static std::map<std::string, detail::ConversionEntry, std::less<>> table;
    return table;
}
}  // namespace

namespace detail {
void registerConversion(std::string typeName, ConversionEntry entry) {
    // A second registration under the same name replaces the first.
    conversions().insert_or_assign(std::move(typeName), std::move(entry));
}
const ConversionEntry* findConversion(std::string_view typeName) {
    auto it = conversions().find(typeName);
    return it == conversions().end() ? nullptr : &it->second;
}
}  // namespace detail

void conversionTypeMismatch(std::string_view typeName) {
    platform::logLine("[host] fatal: the conversion \"" + std::string(typeName) +
                      "\" is used with a result type it was not registered with");
    std::abort();
}

}  // namespace varnelo::host
