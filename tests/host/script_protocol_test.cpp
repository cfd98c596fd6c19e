// SPDX-License-Identifier: GPL-3.0-or-later
// The protocol between the host and its script half, as the host states it
// and hands it to the script: what the script is told is what the host reads.

#include "host/detail/script_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/detail/view_batch.h"
#include "host/event_dispatcher.h"
#include "host/native_module.h"

namespace varnelo::host {
namespace {

// A value for each field the script may send, as the renderer would fill it.
Value sampleField(const std::string& field) {
    if (field == "componentName") return Value("NodeView");
    if (field == "props" || field == "changedProps")
        return Value(Value::Object{{"label", Value("x")}});
    if (field == "removedNames") return Value(Value::Array{Value("label")});
    if (field == "parentTag") return Value(1);
    if (field == "childTag") return Value(2);
    if (field == "index") return Value(3);
    return Value(7);  // "tag"
}

// The tags and index an operation carries, in its decoded form.
std::vector<std::int64_t> numbersOf(const detail::ViewOperationData& op) {
    struct Numbers {
        std::vector<std::int64_t> operator()(const detail::CreateOperation& o) { return {o.tag}; }
        std::vector<std::int64_t> operator()(const detail::UpdateOperation& o) { return {o.tag}; }
        std::vector<std::int64_t> operator()(const detail::InsertOperation& o) {
            return {o.parentTag, o.childTag, o.index};
        }
        std::vector<std::int64_t> operator()(const detail::RemoveOperation& o) {
            return {o.parentTag, o.childTag};
        }
        std::vector<std::int64_t> operator()(const detail::DeleteOperation& o) { return {o.tag}; }
    };
    return std::visit(Numbers{}, op);
}

TEST(ScriptProtocol, EveryOperationTheScriptIsToldOfIsReadAsThatOperation) {
    const Value protocol = detail::scriptProtocol();
    ASSERT_TRUE(protocol["operations"].isObject());
    EXPECT_EQ(protocol["operations"].asObject().size(), detail::kViewOperations.size());
    const std::vector<std::vector<std::int64_t>> numbers{{7}, {7}, {1, 2, 3}, {1, 2}, {7}};
    for (std::size_t i = 0; i < detail::kViewOperations.size(); ++i) {
        const std::string name(detail::kViewOperations[i].name);
        const Value& layout = protocol["operations"][name];
        SCOPED_TRACE(name);
        ASSERT_TRUE(layout["code"].asInt64() && layout["fields"].isArray());
        // The operation as the script builds it from the table.
        Value::Array op{layout["code"]};
        for (const auto& field : layout["fields"].asArray())
            op.push_back(sampleField(field.asString()));
        auto decoded = detail::decodeViewOperation(Value(op));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->index(), i);
        EXPECT_EQ(numbersOf(*decoded), numbers[i]);
        // Without its last field it is malformed.
        op.pop_back();
        if (i != static_cast<std::size_t>(detail::ViewOperation::update) &&
            i != static_cast<std::size_t>(detail::ViewOperation::create)) {
            EXPECT_FALSE(detail::decodeViewOperation(Value(op)).has_value());
        }
    }
}

TEST(ScriptProtocol, MalformedOperationsAreRefused) {
    const std::vector<Value> bad{
        Value(Value::Array{}),                                          // no code
        Value(Value::Array{Value(9), Value(1)}),                        // unknown code
        Value(Value::Array{Value(-1), Value(1)}),                       // negative code
        Value(Value::Array{Value("2"), Value(1), Value(2), Value(0)}),  // code as text
        Value(Value::Array{Value(0), Value(5), Value("NodeView")}),     // create without props
        Value(Value::Array{Value(0), Value(5), Value(3), Value(Value::Object{})}),  // name not text
        Value(Value::Array{Value(1), Value(5), Value(Value::Object{})}),  // update, no removals
        Value(Value::Array{Value(2), Value(1), Value(2), Value(-1)}),     // negative index
        Value(Value::Array{Value(2), Value(1.5), Value(2), Value(0)}),    // fractional tag
        Value(Value::Array{Value(4)}),                                    // delete without tag
        Value(Value::Object{}),                                           // not an array
    };
    for (const auto& op : bad) {
        EXPECT_FALSE(detail::decodeViewOperation(op).has_value()) << op.describe();
    }
}

TEST(ScriptProtocol, TheScriptFindsAnEventsHandlerByTheHostsPrefixes) {
    const Value prefixes = detail::scriptProtocol()["eventPrefixes"];
    const std::string delivered = prefixes["delivered"].asString();
    const std::string handler = prefixes["handler"].asString();
    for (const char* name : {"onItemPress", "onChange", "onMenuWillOpen"}) {
        // What the script does with a delivered name (js/host/renderer.ts).
        std::string top = normalizeEventName(name);
        EXPECT_EQ(handler + top.substr(delivered.size()), name);
    }
}

// Each argument type's check on the script thread lets through exactly what
// the command reads back.
template <class T>
void expectArguments(const std::vector<std::pair<Value, bool>>& cases) {
    const detail::ArgumentRule& rule = detail::argumentRule(detail::ArgumentTraits<T>::type);
    for (const auto& [value, accepted] : cases) {
        SCOPED_TRACE(std::string(rule.expected) + " <- " + value.describe());
        EXPECT_EQ(rule.accepts(value), accepted);
        if (accepted) {
            EXPECT_NO_THROW((void)detail::ArgumentTraits<T>::from(value));
        }
    }
}

TEST(CommandArguments, EachTypeAcceptsWhatItsCommandReads) {
    expectArguments<bool>({{Value(true), true}, {Value(1), false}, {Value("true"), false}});
    expectArguments<std::int64_t>({{Value(3), true},
                                   {Value(-9007199254740991.0), true},
                                   {Value(1.5), false},
                                   {Value(1e300), false},
                                   {Value("3"), false},
                                   {Value(), false}});
    expectArguments<double>({{Value(1.5), true}, {Value(true), false}, {Value("1"), false}});
    expectArguments<std::string>({{Value("x"), true}, {Value(1), false}, {Value(), false}});
    expectArguments<Value>({{Value(Value::Array{Value(1)}), true}, {Value(), true}});
    EXPECT_FALSE(detail::argumentRule(ArgumentType::Int64).wholeValue);
    EXPECT_TRUE(detail::argumentRule(ArgumentType::Any).wholeValue);
}

}  // namespace
}  // namespace varnelo::host
