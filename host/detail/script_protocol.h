// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: the protocol between the host and its script half (js/host),
// stated once, here. The script receives it when its runtime starts
// (scriptProtocol(), as `__varneloHost.protocol`) and builds its messages
// from that table, so neither side keeps a copy of its own to drift.
//
// A batch of view operations is an array of operations; each operation is
// [code, field...] with the fields in the order the table lists them.
// Within a batch the script sends creations and updates, then every removal,
// then the insertions of each parent in ascending index order, then the
// deletions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/value.h"

namespace varnelo::host::detail {

enum class ViewOperation : std::int64_t {
    create = 0,  // a new view; props: its initial properties
    update = 1,  // changed properties, and the names of removed ones
    insert = 2,  // index: the child's final position among its siblings
    remove = 3,  // the child leaves the parent (it stays alive)
    release = 4  // the view is deleted
};

struct ViewOperationLayout {
    ViewOperation code;
    std::string_view name;  // the script's name for the operation
    std::array<std::string_view, 3> fields;
    std::size_t fieldCount;
};

inline constexpr std::array<ViewOperationLayout, 5> kViewOperations{{
    {ViewOperation::create, "create", {"tag", "componentName", "props"}, 3},
    {ViewOperation::update, "update", {"tag", "changedProps", "removedNames"}, 3},
    {ViewOperation::insert, "insert", {"parentTag", "childTag", "index"}, 3},
    {ViewOperation::remove, "remove", {"parentTag", "childTag"}, 2},
    {ViewOperation::release, "delete", {"tag"}, 1},
}};

// The position of `field` of operation `code` in the operation's array
// (the code is at 0). Used in constant expressions: a field the table does
// not list fails to compile.
consteval std::size_t fieldIndex(ViewOperation code, std::string_view field) {
    for (const auto& op : kViewOperations) {
        if (op.code != code) continue;
        for (std::size_t i = 0; i < op.fieldCount; ++i) {
            if (op.fields[i] == field) return i + 1;
        }
    }
    throw "the operation has no such field";
}

// Component events are delivered under a name with the delivered prefix
// ("topItemPress"); the script hands them to the property with the handler
// prefix ("onItemPress"), the name a component declares.
inline constexpr std::string_view kDeliveredEventPrefix = "top";
inline constexpr std::string_view kHandlerEventPrefix = "on";

// The table as the script receives it:
//   {operations: {create: {code: 0, fields: ["tag", ...]}, ...},
//    eventPrefixes: {delivered: "top", handler: "on"}}
// Thread: any.
Value scriptProtocol();

}  // namespace varnelo::host::detail
