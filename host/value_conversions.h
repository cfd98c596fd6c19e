// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Conversions of script values into native property types, registered under
// a type name that component properties refer to:
//
//   static const host::ValueConversion<std::uint64_t> modifierFlags{
//       "NSEventModifierFlags", [](const host::Value& v) -> std::uint64_t { ... }};
//
// A conversion receives the value as the script sent it (absent, number,
// string, array, ...) and always answers; it decides its own defaults.
// Conversions are set up once, before main, and are read-only afterwards,
// so they may be used from any thread.

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "host/value.h"

namespace varnelo::host {

namespace detail {
struct ConversionEntry {
    const std::type_info* resultType;
    std::shared_ptr<const void> function;  // a std::function<T(const Value&)>
};
void registerConversion(std::string typeName, ConversionEntry entry);
const ConversionEntry* findConversion(std::string_view typeName);
}  // namespace detail

template <class T>
class ValueConversion {
  public:
    using Function = std::function<T(const Value&)>;
    // Thread: static initialisation.
    ValueConversion(const std::string& typeName, Function function) {
        detail::registerConversion(
            typeName, {&typeid(T), std::make_shared<const Function>(std::move(function))});
    }
};

// Converts `value` with the conversion registered under `typeName`. Returns
// nothing when no conversion of that name exists; a conversion registered
// with another result type is a programming error and aborts.
// Thread: any.
template <class T>
std::optional<T> convertValue(std::string_view typeName, const Value& value);

[[noreturn]] void conversionTypeMismatch(std::string_view typeName);

template <class T>
std::optional<T> convertValue(std::string_view typeName, const Value& value) {
    const detail::ConversionEntry* entry = detail::findConversion(typeName);
    if (!entry) return std::nullopt;
    if (*entry->resultType != typeid(T)) conversionTypeMismatch(typeName);
    return (*static_cast<const std::function<T(const Value&)>*>(entry->function.get()))(value);
}

}  // namespace varnelo::host
