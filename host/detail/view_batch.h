// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: one view operation of a batch, decoded. A decoder checks an
// operation's shape (its code, field count and field types, laid out as
// script_protocol.h says); whether the tags name live views is the
// registry's question when it applies the batch.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "host/value.h"

namespace varnelo::host::detail {

struct CreateOperation {
    std::int64_t tag;
    const std::string* componentName;
    const Value::Object* props;  // null when the script sent no object
};

struct UpdateOperation {
    std::int64_t tag;
    const Value::Object* changedProps;  // null when the script sent no object
    const Value::Array* removedNames;   // null when the script sent no array
};

struct InsertOperation {
    std::int64_t parentTag;
    std::int64_t childTag;
    std::int64_t index;  // not negative
};

struct RemoveOperation {
    std::int64_t parentTag;
    std::int64_t childTag;
};

struct DeleteOperation {
    std::int64_t tag;
};

using ViewOperationData = std::variant<CreateOperation, UpdateOperation, InsertOperation,
                                       RemoveOperation, DeleteOperation>;

// The operation `operation` carries, or nothing for a malformed one. The
// answer points into `operation`, which must outlive it.
// Thread: any.
std::optional<ViewOperationData> decodeViewOperation(const Value& operation);

}  // namespace varnelo::host::detail
