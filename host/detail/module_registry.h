// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Internal: the module classes registered before main, and the live modules
// of one host.

#include <memory>
#include <string>
#include <vector>

#include "host/native_module.h"

namespace varnelo::host {

class ScriptBridge;

struct ModuleClass {
    std::string name;  // the script's name
    MainThreadSetup setup;
    detail::ModuleFactory factory;
};
// Thread: static initialisation writes; later only reads.
std::vector<ModuleClass>& registeredModuleClasses();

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

}  // namespace varnelo::host
