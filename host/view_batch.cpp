// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/view_batch.h"

#include <algorithm>
#include <array>

#include "host/detail/script_protocol.h"

namespace varnelo::host::detail {

namespace {

using Fields = Value::Array;

// A field beyond the end and a field that is no integer both give nullopt, so integer fields need
// no size check of their own.
std::optional<std::int64_t> integerAt(const Fields& op, std::size_t i) {
    return i < op.size() ? op[i].asInt64() : std::nullopt;
}

std::optional<ViewOperationData> decodeCreate(const Fields& op) {
    constexpr ViewOperation c = ViewOperation::create;
    constexpr std::size_t tagAt = fieldIndex(c, "tag");
    constexpr std::size_t nameAt = fieldIndex(c, "componentName");
    constexpr std::size_t propsAt = fieldIndex(c, "props");
    auto tag = integerAt(op, tagAt);
    // The single size check covers nameAt as well only while the protocol's table puts
    // componentName before props.
    if (!tag || op.size() <= propsAt || !op[nameAt].isString()) return std::nullopt;
    // Props of another type become a null pointer, and the view is still created.
    return CreateOperation{*tag, &op[nameAt].asString(),
                           op[propsAt].isObject() ? &op[propsAt].asObject() : nullptr};
}

std::optional<ViewOperationData> decodeUpdate(const Fields& op) {
    constexpr ViewOperation c = ViewOperation::update;
    constexpr std::size_t tagAt = fieldIndex(c, "tag");
    constexpr std::size_t changedAt = fieldIndex(c, "changedProps");
    constexpr std::size_t removedAt = fieldIndex(c, "removedNames");
    auto tag = integerAt(op, tagAt);
    if (!tag || op.size() <= std::max(changedAt, removedAt)) return std::nullopt;
    return UpdateOperation{*tag, op[changedAt].isObject() ? &op[changedAt].asObject() : nullptr,
                           op[removedAt].isArray() ? &op[removedAt].asArray() : nullptr};
}

std::optional<ViewOperationData> decodeInsert(const Fields& op) {
    constexpr ViewOperation c = ViewOperation::insert;
    auto parent = integerAt(op, fieldIndex(c, "parentTag"));
    auto child = integerAt(op, fieldIndex(c, "childTag"));
    auto index = integerAt(op, fieldIndex(c, "index"));
    // A negative index must stop here: applyChildChanges casts it to std::size_t, where -1 would
    // become the largest position.
    if (!parent || !child || !index || *index < 0) return std::nullopt;
    return InsertOperation{*parent, *child, *index};
}

std::optional<ViewOperationData> decodeRemove(const Fields& op) {
    constexpr ViewOperation c = ViewOperation::remove;
    auto parent = integerAt(op, fieldIndex(c, "parentTag"));
    auto child = integerAt(op, fieldIndex(c, "childTag"));
    if (!parent || !child) return std::nullopt;
    return RemoveOperation{*parent, *child};
}

std::optional<ViewOperationData> decodeDelete(const Fields& op) {
    auto tag = integerAt(op, fieldIndex(ViewOperation::release, "tag"));
    if (!tag) return std::nullopt;
    return DeleteOperation{*tag};
}

using Decoder = std::optional<ViewOperationData> (*)(const Fields&);

// By code, in the order of the protocol's table.
constexpr std::array<Decoder, kViewOperations.size()> kDecoders{
    decodeCreate, decodeUpdate, decodeInsert, decodeRemove, decodeDelete};

}  // namespace

std::optional<ViewOperationData> decodeViewOperation(const Value& operation) {
    if (!operation.isArray() || operation.asArray().empty()) return std::nullopt;
    const Fields& op = operation.asArray();
    auto code = op[0].asInt64();
    // The range is checked while the code is still signed; a code equal to the table's size is
    // already outside.
    if (!code || *code < 0 || *code >= static_cast<std::int64_t>(kDecoders.size())) {
        return std::nullopt;
    }
    return kDecoders[static_cast<std::size_t>(*code)](op);
}

}  // namespace varnelo::host::detail
