// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/script_protocol.h"

#include <string>

namespace varnelo::host::detail {

// Each value of the enumeration is its entry's position, so a decoder can
// find an operation's layout by its code.
static_assert([] {
    for (std::size_t i = 0; i < kViewOperations.size(); ++i) {
        if (static_cast<std::size_t>(kViewOperations[i].code) != i) return false;
    }
    return true;
}());

Value scriptProtocol() {
    Value::Object operations;
    for (const auto& op : kViewOperations) {
        Value::Array fields;
        for (std::size_t i = 0; i < op.fieldCount; ++i)
            fields.emplace_back(std::string(op.fields[i]));
        operations.insert_or_assign(
            std::string(op.name),
            Value(Value::Object{{"code", Value(static_cast<std::int64_t>(op.code))},
                                {"fields", Value(std::move(fields))}}));
    }
    return Value(Value::Object{
        {"operations", Value(std::move(operations))},
        {"eventPrefixes",
         Value(Value::Object{{"delivered", Value(std::string(kDeliveredEventPrefix))},
                             {"handler", Value(std::string(kHandlerEventPrefix))}})}});
}

}  // namespace varnelo::host::detail
