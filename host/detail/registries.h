#pragma once
// Internal: the classes registered before main, and the host's live modules,
// managers and views.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/component_manager.h"
#include "host/native_module.h"
#include "host/value.h"

namespace varnelo::host {

class ModuleContext;
class ScriptBridge;

struct ModuleClass {
    std::string name;  // the script's name
    MainThreadSetup setup;
    detail::ModuleFactory factory;
};
// Thread: static initialisation writes; later only reads.
std::vector<ModuleClass>& registeredModuleClasses();

struct ManagerClass {
    std::string className;
    detail::ComponentManagerFactory factory;
};
std::vector<ManagerClass>& registeredManagerClasses();

// The live modules of one host.
class ModuleRegistry {
  public:
    explicit ModuleRegistry(std::shared_ptr<ScriptBridge> bridge);
    ~ModuleRegistry();

    // Creates the modules that need main-thread set-up.
    // Thread: main, before the script starts.
    void createMainThreadModules();

    // The module called `name`, created (on the script thread) and set up if
    // needed; null for an unknown name.
    // Thread: script.
    std::shared_ptr<NativeModule> module(const std::string& name);

    std::vector<std::string> names() const;

    // Tells every module to stop (listener teardown notice, invalidate) on
    // its command queue, waits for the queues to drain, and releases them.
    // Thread: main, after the script thread has ended.
    void tearDown();

  private:
    struct Entry {
        const ModuleClass* cls;
        std::shared_ptr<NativeModule> instance;
    };
    std::shared_ptr<NativeModule> create(Entry& entry);

    std::shared_ptr<ScriptBridge> bridge_;
    std::vector<Entry> entries_;
};

// The live component managers and views of one host.
class ViewRegistry {
  public:
    explicit ViewRegistry(std::shared_ptr<EventDispatcher> dispatcher);
    ~ViewRegistry();

    // Thread: any after construction (managers are immutable).
    const ComponentManager* manager(const std::string& componentName) const;

    // Thread: main.
    void registerRoot(std::int64_t tag, std::shared_ptr<ComponentView> root);
    ComponentView* view(std::int64_t tag) const;

    // Applies one batch of view operations (see js/host/renderer.ts).
    // Thread: main.
    void applyBatch(const Value& operations);

    // Releases every view.
    // Thread: main.
    void clear();

  private:
    void assignProperties(ComponentView& view, const ComponentManager& manager,
                          const Value::Object& props, const Value::Array* removed);

    std::map<std::string, std::unique_ptr<ComponentManager>, std::less<>> managers_;
    std::map<std::int64_t, std::shared_ptr<ComponentView>> views_;
    std::map<std::int64_t, const ComponentManager*> managerOfView_;
    std::set<std::string> warnedUnknown_;
};

}  // namespace varnelo::host
