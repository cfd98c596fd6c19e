/*
 * Applies the script's view operations to a tree of native views and sends the views' events back
 * to the script. A batch enters ViewRegistry::applyBatch(), which makes views through their
 * managers, assigns properties through the managers' property specs, and then carries out the
 * collected removals, insertions and deletions. In the other direction, events gather in
 * EventDispatcher and cross the script bridge together, one delivery per flush. Manager classes
 * and value conversions sit in process-wide tables; manager classes have to be registered before a
 * ViewRegistry is constructed, because its constructor reads their table once.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <utility>

#include "host/component_manager.h"
#include "host/component_view.h"
#include "host/detail/registries.h"
#include "host/detail/script_bridge.h"
#include "host/detail/script_runtime.h"
#include "host/event_dispatcher.h"
#include "host/value_conversions.h"
#include "platform/core/log.h"
#include "platform/core/main_queue.h"

namespace varnelo::host {

using platform::logLine;

// ---- ComponentView ----

ComponentView::~ComponentView() {
    // A child may outlive its parent (the registry holds it until its own
    // deletion, later in the same batch): it must not point at a freed view.
    for (auto& child : children_) child->parent_ = nullptr;
}

void ComponentView::propsDidChange(const std::set<std::string>&) {}

// The child needs a shared_ptr owner besides its old parent's list, such as the registry's table,
// because leaving the old parent drops that list's reference before shared_from_this() is called.
void ComponentView::insertChild(ComponentView& child, std::size_t index) {
    if (child.parent_) child.parent_->removeChild(child);
    // Clamped after the removal, because a move within one parent shortens the list first. With
    // children A, B, moving A to index 2 leaves B, clamps 2 to 1 and gives B, A.
    index = std::min(index, children_.size());
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(index),
                     child.shared_from_this());
    child.parent_ = this;
}

void ComponentView::removeChild(ComponentView& child) {
    auto it = std::find_if(children_.begin(), children_.end(),
                           [&](const auto& c) { return c.get() == &child; });
    // A view that is not in this list keeps its parent link, so a stray call does not detach it
    // from its real parent.
    if (it == children_.end()) return;
    child.parent_ = nullptr;
    children_.erase(it);  // may release the child: touch it no more
}

void ComponentView::childrenDidChange() {}

// ---- value conversions ----

namespace {
std::map<std::string, detail::ConversionEntry, std::less<>>& conversions() {
    static std::map<std::string, detail::ConversionEntry, std::less<>> table;
    return table;
}
}  // namespace

namespace detail {
void registerConversion(std::string typeName, ConversionEntry entry) {
    // A later registration under the same name replaces the earlier one.
    conversions().insert_or_assign(std::move(typeName), std::move(entry));
}
// Returns null for an unknown name. The pointer refers into a map node, so it stays valid while
// other names are added.
const ConversionEntry* findConversion(std::string_view typeName) {
    auto it = conversions().find(typeName);
    return it == conversions().end() ? nullptr : &it->second;
}
}  // namespace detail

void conversionTypeMismatch(std::string_view typeName) {
    logLine("[host] fatal: the conversion \"" + std::string(typeName) +
            "\" is used with a result type it was not registered with");
    std::abort();
}

// ---- ComponentManager ----

std::vector<ManagerClass>& registeredManagerClasses() {
    // Built on first use, so it exists however early a registration object's constructor runs.
    static std::vector<ManagerClass> classes;
    return classes;
}

namespace detail {
void registerComponentManagerClass(std::string className, ComponentManagerFactory factory) {
    registeredManagerClasses().push_back({std::move(className), std::move(factory)});
}

std::string wrongTypeWarning(const std::string& property, std::string_view expected,
                             const Value& value) {
    return "property \"" + property + "\" expects a " + std::string(expected) + ", got " +
           std::string(kindName(value.kind())) + " " + value.describe() + "; the default is used";
}

std::string unknownConversionWarning(const std::string& property, const std::string& typeName) {
    return "property \"" + property + "\" has the type \"" + typeName +
           "\", for which no conversion is registered; the default is used";
}
}  // namespace detail

// The name may be empty here; the ViewRegistry constructor then derives it from the class name.
ComponentManager::ComponentManager(std::string componentName)
    : componentName_(std::move(componentName)) {}

ComponentManager::~ComponentManager() = default;

std::vector<std::string> ComponentManager::directEvents() const {
    std::vector<std::string> out;
    for (const auto& p : properties_) {
        if (p.typeName == "directEvent") out.push_back(p.name);
    }
    return out;
}

// ---- events ----

std::string normalizeEventName(std::string_view name) {
    // "topPress" stays as it is, "onPress" becomes "topPress", and "press" gets the prefix and a
    // capital, which gives "topPress" too.
    if (name.starts_with("top")) return std::string(name);
    if (name.starts_with("on")) return "top" + std::string(name.substr(2));
    std::string out = "top" + std::string(name);
    // An empty name gives just "top", which has no fourth character to capitalise.
    if (out.size() > 3)
        out[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[3])));
    return out;
}

BasicComponentEvent::BasicComponentEvent(std::int64_t tag, std::string name, Value body,
                                         bool canCoalesce)
    : tag_(tag), name_(std::move(name)), body_(std::move(body)), canCoalesce_(canCoalesce) {}

Value::Array BasicComponentEvent::arguments() const {
    Value::Array args{Value(tag_), Value(normalizeEventName(name_))};
    // An absent body is left out of the list: tag 7 with "onPress" gives [7, "topPress"], and a
    // body would follow as a third element.
    if (!body_.isAbsent()) args.push_back(body_);
    return args;
}

EventDispatcher::EventDispatcher(std::shared_ptr<ScriptBridge> bridge)
    : bridge_(std::move(bridge)), alive_(std::make_shared<bool>(true)) {}

// A flush still waiting in the main queue holds its own reference to this flag, so it can read it
// after the dispatcher is gone and then does nothing.
EventDispatcher::~EventDispatcher() {
    *alive_ = false;
}

void EventDispatcher::sendEvent(std::unique_ptr<ComponentEvent> event) {
    if (!event) return;
    if (event->canCoalesce()) {
        // The newer event replaces a pending one with the same view, name and key, and takes its
        // place at the end of the queue: A, B followed by a new A leaves B, A. Both events must
        // allow coalescing, so others are delivered individually.
        auto same = std::find_if(pending_.begin(), pending_.end(), [&](const auto& e) {
            return e->canCoalesce() && e->viewTag() == event->viewTag() &&
                   e->eventName() == event->eventName() &&
                   e->coalescingKey() == event->coalescingKey();
        });
        if (same != pending_.end()) pending_.erase(same);
    }
    pending_.push_back(std::move(event));
    if (!flushScheduled_) {
        flushScheduled_ = true;
        // Deliver after the current main-thread work, all pending at once.
        platform::MainQueue::shared().post([this, alive = alive_] {
            if (*alive) flush();
        });
    }
}

void EventDispatcher::flush() {
    // Cleared before the events are taken, so that an event sent after this flush schedules
    // another one.
    flushScheduled_ = false;
    std::vector<Value::Array> events;
    // The arguments are built here, so the closure posted to the bridge owns plain values and does
    // not refer to the events or to this dispatcher.
    for (auto& e : pending_) events.push_back(e->arguments());
    pending_.clear();
    if (events.empty()) return;
    bridge_->post([events = std::move(events)](ScriptRuntime& runtime) {
        runtime.dispatchViewEvents(events);
    });
}

// ---- ViewRegistry ----

ViewRegistry::ViewRegistry(std::shared_ptr<EventDispatcher> dispatcher) {
    for (const auto& cls : registeredManagerClasses()) {
        auto manager = cls.factory();
        if (manager->componentName_.empty()) {
            std::string name = cls.className;
            // "Manager" has seven letters: "LampViewManager" has 15 characters and keeps the first
            // 8, "LampView".
            if (name.ends_with("Manager")) name.erase(name.size() - 7);
            manager->componentName_ = name;
        }
        // Set after construction, so a manager's constructor still sees a null dispatcher; view()
        // can rely on the one given here.
        manager->eventDispatcher_ = dispatcher;
        std::string name = manager->componentName_;
        // The first registration of a name wins; the later manager is destroyed on leaving this
        // iteration.
        if (managers_.count(name)) {
            logLine("[host] a second component manager for \"" + name + "\" is ignored");
            continue;
        }
        managers_.emplace(std::move(name), std::move(manager));
    }
}

ViewRegistry::~ViewRegistry() {
    clear();
}

const ComponentManager* ViewRegistry::manager(const std::string& componentName) const {
    auto it = managers_.find(componentName);
    return it == managers_.end() ? nullptr : it->second.get();
}

// A root gets no entry in managerOfView_, so a batch can insert children into it, but an update
// operation aimed at its tag is skipped as bad.
void ViewRegistry::registerRoot(std::int64_t tag, std::shared_ptr<ComponentView> root) {
    root->tag_ = tag;
    views_[tag] = std::move(root);
}

ComponentView* ViewRegistry::view(std::int64_t tag) const {
    auto it = views_.find(tag);
    return it == views_.end() ? nullptr : it->second.get();
}

void ViewRegistry::clear() {
    // Children are owned by their parents too: break the links first so that
    // every view is released once the registry lets go.
    for (auto& [tag, view] : views_) {
        for (auto& child : view->children_) child->parent_ = nullptr;
        view->children_.clear();
    }
    views_.clear();
    // These are plain pointers into managers_, which stays filled, so new batches can still create
    // views after a clear.
    managerOfView_.clear();
}

// Sets the given properties first and then resets the removed ones, so a name in both ends at its
// initial value. The view hears of the changes once, after the last assignment.
void ViewRegistry::assignProperties(ComponentView& view, const ComponentManager& manager,
                                    const Value::Object& props, const Value::Array* removed) {
    std::set<std::string> changed;
    auto assign = [&](const std::string& name, const Value& value) {
        const auto& specs = manager.properties();
        auto spec = std::find_if(specs.begin(), specs.end(),
                                 [&](const PropertySpec& p) { return p.name == name; });
        if (spec == specs.end()) {
            // The set remembers "Component.property" and outlives clear(), so a property that is
            // unknown on many views is logged once per registry.
            if (warnedUnknown_.insert(manager.componentName() + "." + name).second) {
                logLine("[host] warning: " + manager.componentName() + " has no property \"" +
                        excerpt(name, 80) + "\"; ignored");
            }
            return;
        }
        std::string warning = spec->assign(view, value);
        if (!warning.empty())
            logLine("[host] warning: " + manager.componentName() + ": " + warning);
        // A value that drew a warning counts as changed too, because the assigner has then stored
        // the initial value.
        changed.insert(name);
    };
    for (const auto& [name, value] : props) assign(name, value);
    if (removed) {
        for (const auto& name : *removed) {
            // An absent value is what tells the assigner to restore the initial value.
            if (name.isString()) assign(name.asString(), Value{});
        }
    }
    if (!changed.empty()) view.propsDidChange(changed);
}

namespace {
// Operation codes, the first element of each operation. The rest is: create [0, tag, component,
// props]; update [1, tag, props, removed names]; insert [2, parent, child, index]; remove [3,
// parent, child]; delete [4, tag].
enum Op : int { kCreate = 0, kUpdate = 1, kInsert = 2, kRemove = 3, kDelete = 4 };
}

// Reads the operations once, creating and updating views on the way and only collecting the tree
// changes, then performs those in a fixed order: removals, insertions, notices, deletions. A
// malformed operation is logged and skipped without stopping the batch.
void ViewRegistry::applyBatch(const Value& operations) {
    if (!operations.isArray()) return;
    struct Insert {
        ComponentView* parent;
        ComponentView* child;
        std::int64_t index;
        std::size_t order;
    };
    // The collected view pointers are plain ones. They stay valid because views_ owns the views
    // and entries are erased only in the deletion step at the end.
    std::vector<std::pair<ComponentView*, ComponentView*>> removes;
    std::vector<Insert> inserts;
    std::vector<ComponentView*> changedParents;
    std::vector<std::int64_t> deletes;
    // Records a parent once, in order of first touch; this list decides both the insertion order
    // and who is notified.
    auto noteParent = [&](ComponentView* p) {
        if (std::find(changedParents.begin(), changedParents.end(), p) == changedParents.end()) {
            changedParents.push_back(p);
        }
    };
    // Gives nothing for a missing element as well as for one that is not an integer; it reads
    // child indices too.
    auto tagAt = [](const Value::Array& op, std::size_t i) -> std::optional<std::int64_t> {
        return i < op.size() ? op[i].asInt64() : std::nullopt;
    };
    auto bad = [](const Value& op) {
        logLine("[host] warning: a bad view operation is skipped: " + op.describe());
    };

    // Creations and property changes first, in the script's order.
    for (const auto& opValue : operations.asArray()) {
        if (!opValue.isArray() || opValue.asArray().empty()) {
            bad(opValue);
            continue;
        }
        const auto& op = opValue.asArray();
        auto code = op[0].asInt64();
        if (!code) {
            bad(opValue);
            continue;
        }
        switch (*code) {
            case kCreate: {
                auto tag = tagAt(op, 1);
                // A tag in use is refused: replacing its entry could free a view that collected
                // operations still point at.
                if (!tag || op.size() < 4 || !op[2].isString() || views_.count(*tag)) {
                    bad(opValue);
                    break;
                }
                auto found = managers_.find(op[2].asString());
                // No view exists for the tag after this, so later operations that name it are
                // skipped as bad.
                if (found == managers_.end()) {
                    logLine("[host] warning: no component named \"" +
                            excerpt(op[2].asString(), 80) + "\"");
                    break;
                }
                ComponentManager* manager = found->second.get();
                auto view = manager->view();
                // The tag is set before the properties, so propsDidChange() can already use it.
                view->tag_ = *tag;
                views_[*tag] = view;
                managerOfView_[*tag] = manager;
                if (op[3].isObject()) assignProperties(*view, *manager, op[3].asObject(), nullptr);
                break;
            }
            case kUpdate: {
                auto tag = tagAt(op, 1);
                // The local variable hides the method of the same name, hence the explicit this.
                ComponentView* view = tag ? this->view(*tag) : nullptr;
                if (!view || !managerOfView_.count(*tag) || op.size() < 4) {
                    bad(opValue);
                    break;
                }
                static const Value::Object none;
                assignProperties(*view, *managerOfView_[*tag],
                                 op[2].isObject() ? op[2].asObject() : none,
                                 op[3].isArray() ? &op[3].asArray() : nullptr);
                break;
            }
            case kInsert: {
                auto parentTag = tagAt(op, 1), childTag = tagAt(op, 2), index = tagAt(op, 3);
                ComponentView* parent = parentTag ? view(*parentTag) : nullptr;
                ComponentView* child = childTag ? view(*childTag) : nullptr;
                // Views are looked up while reading, so both have to exist by this point in the
                // batch. Refusing negative indices here makes the later casts to size_t valid.
                if (!parent || !child || !index || *index < 0) {
                    bad(opValue);
                    break;
                }
                inserts.push_back({parent, child, *index, inserts.size()});
                break;
            }
            case kRemove: {
                auto parentTag = tagAt(op, 1), childTag = tagAt(op, 2);
                ComponentView* parent = parentTag ? view(*parentTag) : nullptr;
                ComponentView* child = childTag ? view(*childTag) : nullptr;
                if (!parent || !child) {
                    bad(opValue);
                    break;
                }
                removes.emplace_back(parent, child);
                break;
            }
            case kDelete: {
                auto tag = tagAt(op, 1);
                if (!tag) {
                    bad(opValue);
                    break;
                }
                // The tag is looked up only in the deletion step, after the tree changes.
                deletes.push_back(*tag);
                break;
            }
            default:
                bad(opValue);
        }
    }

    // Every removal before any insertion; insertions per parent in ascending
    // index order, so each index is the child's final position.
    for (auto [parent, child] : removes) {
        noteParent(parent);
        parent->removeChild(*child);
    }
    // Parents first touched by an insertion keep their order of appearance.
    for (const auto& ins : inserts) noteParent(ins.parent);
    // Ascending order matters: to turn A, B into Y, A, X, B, Y goes in at 0 and then X at 2. With
    // X first, the result would be Y, A, B, X. Grouping looks parents up in changedParents, so
    // they must all be noted before the sort.
    std::stable_sort(inserts.begin(), inserts.end(), [&](const Insert& a, const Insert& b) {
        if (a.parent != b.parent) {
            return std::find(changedParents.begin(), changedParents.end(), a.parent) <
                   std::find(changedParents.begin(), changedParents.end(), b.parent);
        }
        return a.index < b.index;
    });
    for (const auto& ins : inserts) {
        // An index equal to the size is a plain append. Anything larger is logged and still passed
        // on; the base insertChild() clamps it, so index 5 with two children lands at 2.
        if (static_cast<std::size_t>(ins.index) > ins.parent->children().size()) {
            logLine("[host] warning: child index " + std::to_string(ins.index) +
                    " lies beyond the end of " + std::to_string(ins.parent->children().size()) +
                    " children of tag " + std::to_string(ins.parent->tag()));
        }
        ins.parent->insertChild(*ins.child, static_cast<std::size_t>(ins.index));
    }
    for (ComponentView* parent : changedParents) {
        // A parent deleted in this batch still gets its notice: it is alive
        // until the deletions below.
        parent->childrenDidChange();
    }
    for (std::int64_t tag : deletes) {
        auto it = views_.find(tag);
        // Also covers a tag listed twice: the second pass finds nothing.
        if (it == views_.end()) continue;
        // This copy keeps the view alive while it leaves its parent's list and the table.
        auto view = it->second;
        // The script removes the top of a deleted subtree first; descendants
        // go with their parent without further notices.
        if (view->parent_ &&
            std::find(deletes.begin(), deletes.end(), view->parent_->tag()) == deletes.end()) {
            view->parent_->removeChild(*view);
        }
        views_.erase(it);
        managerOfView_.erase(tag);
    }
}

}  // namespace varnelo::host
