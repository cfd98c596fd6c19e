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

}  // namespace
}  // namespace varnelo::host
