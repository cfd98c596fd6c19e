// SPDX-License-Identifier: GPL-3.0-or-later
// The view registry on its own: batches of view operations applied to plain
// views, without a script.

#include "host/detail/view_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/component_manager.h"
#include "host/component_view.h"
#include "host/detail/batch_pacing.h"
#include "host/detail/script_bridge.h"
#include "host/event_dispatcher.h"

namespace varnelo::host {
namespace {

std::vector<std::string>& released() {
    static std::vector<std::string> names;
    return names;
}

class Node final : public ComponentView {
  public:
    ~Node() override { released().push_back(label.value_or("?")); }
    std::optional<std::string> label;
};

class NodeViewManager final : public ComponentManager {
  public:
    NodeViewManager() { property("label", &Node::label); }
    std::shared_ptr<ComponentView> view() override { return std::make_shared<Node>(); }
};
const ComponentManagerRegistration<NodeViewManager> nodeRegistration;

Value create(std::int64_t tag, const char* label) {
    return Value(Value::Array{Value(0), Value(tag), Value("NodeView"),
                              Value(Value::Object{{"label", Value(label)}})});
}
Value op(int code, std::int64_t a, std::int64_t b = -1, std::int64_t c = -1) {
    Value::Array out{Value(code), Value(a)};
    if (b >= 0) out.emplace_back(b);
    if (c >= 0) out.emplace_back(c);
    return Value(std::move(out));
}

// A subtree goes in one batch the way the script sends it: the top taken
// from its parent, then a deletion for the top and each descendant, parent
// before child. Each deletion must find the views it reads still alive.
TEST(ViewRegistry, DeletingAParentAndItsChildrenInOneBatchReleasesEachOnce) {
    GMainContext* context = g_main_context_new();
    auto bridge = std::make_shared<ScriptBridge>(context);
    ViewRegistry views(std::make_shared<EventDispatcher>(bridge));
    auto root = std::make_shared<Node>();
    root->label = "root";
    views.registerRoot(1, root);

    views.applyBatch(
        Value(Value::Array{create(2, "parent"), create(3, "child"), create(4, "grandchild"),
                           op(2, 1, 2, 0), op(2, 2, 3, 0), op(2, 3, 4, 0)}));
    ASSERT_EQ(root->children().size(), 1u);
    released().clear();

    views.applyBatch(Value(Value::Array{op(3, 1, 2), op(4, 2), op(4, 3), op(4, 4)}));
    EXPECT_TRUE(root->children().empty());
    EXPECT_EQ(views.view(2), nullptr);
    EXPECT_EQ(views.view(4), nullptr);
    EXPECT_EQ(released(), (std::vector<std::string>{"parent", "child", "grandchild"}));

    views.clear();
    g_main_context_unref(context);
}

// A view whose "level" shows on a 50 ms grid, its "label" at once.
class GaugeViewManager final : public ComponentManager {
  public:
    GaugeViewManager() : ComponentManager("GaugeView") {
        property("label", &Node::label);
        property("level", &Node::label);
        showOnGrid("level", [](PropertySpec::Clock::time_point now) {
            const auto step = std::chrono::milliseconds(50);
            return PropertySpec::Clock::time_point((now.time_since_epoch() / step + 1) * step);
        });
    }
    std::shared_ptr<ComponentView> view() override { return std::make_shared<Node>(); }
};

Value createAs(std::int64_t tag, const char* component) {
    return Value(Value::Array{Value(0), Value(tag), Value(component), Value(Value::Object{})});
}
Value update(std::int64_t tag, Value::Object changed, Value::Array removed = {}) {
    return Value(
        Value::Array{Value(1), Value(tag), Value(std::move(changed)), Value(std::move(removed))});
}

// Only a batch that changes nothing but grid-shown properties of known
// views may wait, and only until the earliest grid point among them.
TEST(BatchPacing, OnlyChangesShownOnAGridMayWaitForTheirGridPoint) {
    GaugeViewManager gauges;
    NodeViewManager nodes;
    detail::BatchPacing pacing([&](const std::string& name) -> const ComponentManager* {
        if (name == "GaugeView") return &gauges;
        if (name == "NodeView") return &nodes;
        return nullptr;
    });
    using Clock = detail::BatchPacing::Clock;
    const Clock::time_point now(std::chrono::milliseconds(1'000'020));
    const Clock::time_point gridPoint(std::chrono::milliseconds(1'000'050));
    // The batches the script sent first: a gauge (2) and a node (3).
    EXPECT_EQ(pacing.latest(Value(Value::Array{createAs(2, "GaugeView"), createAs(3, "NodeView"),
                                               op(2, 1, 2, 0)}),
                            now),
              std::nullopt);

    struct Case {
        const char* what;
        Value batch;
        std::optional<Clock::time_point> latest;
    };
    const Case cases[] = {
        {"a level", Value(Value::Array{update(2, {{"level", Value("x")}})}), gridPoint},
        {"two levels",
         Value(
             Value::Array{update(2, {{"level", Value("x")}}), update(2, {{"level", Value("y")}})}),
         gridPoint},
        {"a level and a label",
         Value(Value::Array{update(2, {{"level", Value("x")}, {"label", Value("l")}})}),
         std::nullopt},
        {"a level and another view's label",
         Value(
             Value::Array{update(2, {{"level", Value("x")}}), update(3, {{"label", Value("l")}})}),
         std::nullopt},
        {"a removed level", Value(Value::Array{update(2, {}, {Value("level")})}), std::nullopt},
        {"a view nobody created", Value(Value::Array{update(9, {{"level", Value("x")}})}),
         std::nullopt},
        {"a level and a move", Value(Value::Array{update(2, {{"level", Value("x")}}), op(3, 1, 3)}),
         std::nullopt},
        {"a malformed operation", Value(Value::Array{Value(7)}), std::nullopt},
        {"nothing", Value(Value::Array{}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pacing.latest(c.batch, now), c.latest);
    }
    // Once the gauge is deleted its tag names nothing that may wait.
    EXPECT_EQ(pacing.latest(Value(Value::Array{op(4, 2)}), now), std::nullopt);
    EXPECT_EQ(pacing.latest(Value(Value::Array{update(2, {{"level", Value("x")}})}), now),
              std::nullopt);
}

}  // namespace
}  // namespace varnelo::host
