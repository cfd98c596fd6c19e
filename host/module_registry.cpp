// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/detail/module_registry.h"

#include <future>
#include <utility>

#include "host/detail/module_context.h"
#include "host/event_emitter.h"

namespace varnelo::host {

ModuleRegistry::ModuleRegistry(std::shared_ptr<ScriptBridge> bridge) : bridge_(std::move(bridge)) {
    // Entries point into the registered vector, so registration must be over by now: a later
    // push_back could move the classes.
    for (const auto& cls : registeredModuleClasses()) entries_.push_back({&cls, nullptr});
}

ModuleRegistry::~ModuleRegistry() = default;

std::shared_ptr<NativeModule> ModuleRegistry::create(Entry& entry) {
    auto module = entry.cls->factory();
    module->moduleName_ = entry.cls->name;
    module->contextHolder_ = std::make_shared<ModuleContext>(entry.cls->name, bridge_);
    module->context_ = module->contextHolder_.get();
    // Name and context are in place first, because setUp may use them; the instance is recorded
    // once setUp returns.
    module->setUp();
    entry.instance = module;
    return module;
}

void ModuleRegistry::createMainThreadModules() {
    for (auto& e : entries_) {
        if (e.cls->setup == MainThreadSetup::required && !e.instance) create(e);
    }
}

std::shared_ptr<NativeModule> ModuleRegistry::module(const std::string& name) {
    for (auto& e : entries_) {
        if (e.cls->name == name) return e.instance ? e.instance : create(e);
    }
    return nullptr;
}

std::vector<std::string> ModuleRegistry::names() const {
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(e.cls->name);
    return out;
}

void ModuleRegistry::tearDown() {
    // One future per live module. Waiting for them on a module's own command queue would block the
    // very task awaited.
    std::vector<std::future<void>> drained;
    for (auto& e : entries_) {
        if (!e.instance) continue;
        auto module = e.instance;
        auto done = std::make_shared<std::promise<void>>();
        drained.push_back(done->get_future());
        module->context_->queue->post([module, done] {
            if (auto* emitter = dynamic_cast<EventEmitterModule*>(module.get())) {
                emitter->tearDownListeners();
            }
            module->invalidate();
            done->set_value();
        });
    }
    // Every module has stopped once its queue has run the teardown.
    for (auto& d : drained) d.wait();
    for (auto& e : entries_) {
        if (!e.instance) continue;
        // The queue stays reachable through the module while its destructor
        // runs what the teardown may still have posted.
        auto& queue = e.instance->context_->queue;
        delete queue.get();
        (void)queue.release();
    }
    // Released after the queues are gone, when no queued task is left to use a module.
    for (auto& e : entries_) e.instance.reset();
}

}  // namespace varnelo::host
