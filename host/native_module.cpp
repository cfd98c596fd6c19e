#include "host/native_module.h"

#include <cxxabi.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <future>
#include <utility>

#include "host/detail/module_context.h"
#include "host/detail/promise_state.h"
#include "host/detail/registries.h"
#include "host/detail/script_runtime.h"
#include "host/event_emitter.h"
#include "platform/core/log.h"

namespace varnelo::host {

using platform::logLine;

// ---- registration ----

std::vector<ModuleClass>& registeredModuleClasses() {
    static std::vector<ModuleClass> classes;
    return classes;
}

namespace detail {

std::string classNameOf(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // The class name without namespaces or template arguments.
    auto angle = name.find('<');
    if (angle != std::string::npos) name.erase(angle);
    auto colon = name.rfind("::");
    if (colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

void registerModuleClass(std::string name, std::string className, MainThreadSetup setup,
                         ModuleFactory factory) {
    if (name.empty()) name = std::move(className);
    for (const auto& c : registeredModuleClasses()) {
        if (c.name == name) {
            logLine("[host] a second module registered as \"" + name + "\" is ignored");
            return;
        }
    }
    registeredModuleClasses().push_back({std::move(name), setup, std::move(factory)});
}

PromiseState::~PromiseState() {
    if (!resolve) return;  // settled: released on the script thread already
    if (!settled.load()) logLine("[host] warning: the promise of " + label + " was never settled");
    JSObjectRef res = resolve;
    JSObjectRef rej = reject;
    bridge->post([res, rej](ScriptRuntime& runtime) {
        JSValueUnprotect(runtime.context(), res);
        JSValueUnprotect(runtime.context(), rej);
    });
}

}  // namespace detail

// ---- NativeModule ----

NativeModule::NativeModule() = default;
NativeModule::~NativeModule() = default;

void NativeModule::checkArguments(const std::string& name, decltype(CommandSpec::check) check) {
    for (auto& spec : commands_) {
        if (spec.name == name) {
            spec.check = std::move(check);
            return;
        }
    }
    assert(false && "checkArguments names a command that was never exported");
}

platform::SerialQueue& NativeModule::commandQueue() const {
    assert(context_ && context_->queue && "the host has not set this module up");
    return *context_->queue;
}

// ---- Promise ----

Promise::Promise(std::shared_ptr<detail::PromiseState> state) : state_(std::move(state)) {}

bool Promise::isSettled() const {
    return state_->settled.load(std::memory_order_acquire);
}

void Promise::resolve(Value value) const {
    if (state_->settled.exchange(true, std::memory_order_acq_rel)) {
        logLine("[host] the promise of " + state_->label +
                " was already settled; a second resolve is ignored");
        return;
    }
    auto state = state_;
    state->bridge->post([state, value = std::move(value)](ScriptRuntime& runtime) {
        runtime.settlePromise(*state, true, value, {}, {}, std::nullopt);
    });
}

void Promise::reject(std::string code, std::string message,
                     std::optional<NativeError> error) const {
    if (state_->settled.exchange(true, std::memory_order_acq_rel)) {
        logLine("[host] the promise of " + state_->label +
                " was already settled; a reject is ignored (" + code + ": " + message + ")");
        return;
    }
    auto state = state_;
    state->bridge->post([state, code = std::move(code), message = std::move(message),
                         error = std::move(error)](ScriptRuntime& runtime) {
        runtime.settlePromise(*state, false, {}, code, message, error);
    });
}

// ---- EventEmitterModule ----

EventEmitterModule::EventEmitterModule() {
    exportCommand("addListener", &EventEmitterModule::addListener);
    exportCommand("removeListeners", &EventEmitterModule::removeListeners);
}

void EventEmitterModule::addListener(std::string eventName) {
    auto events = supportedEvents();
    if (std::find(events.begin(), events.end(), eventName) == events.end()) {
        logLine("[host] " + moduleName() + ": a listener for the undeclared event \"" + eventName +
                "\" will receive nothing");
    }
    if (listenerCount_.fetch_add(1, std::memory_order_acq_rel) == 0) startObserving();
}

void EventEmitterModule::removeListeners(std::int64_t count) {
    if (count <= 0) return;  // removes nobody
    std::int64_t now = listenerCount_.load(std::memory_order_acquire);
    std::int64_t next = count > now ? 0 : now - count;
    if (count > now) {
        logLine("[host] " + moduleName() + ": removeListeners(" + std::to_string(count) +
                ") with only " + std::to_string(now) + " listeners");
    }
    listenerCount_.store(next, std::memory_order_release);
    if (next == 0) stopObserving();
}

void EventEmitterModule::tearDownListeners() {
    if (listenerCount_.load(std::memory_order_acquire) > 0) {
        listenerCount_.store(0, std::memory_order_release);
        stopObserving();
    }
}

void EventEmitterModule::sendEvent(const std::string& name, Value::Object body) {
    auto events = supportedEvents();
    if (std::find(events.begin(), events.end(), name) == events.end()) {
        logLine("[host] " + moduleName() + ": event \"" + name +
                "\" is not among its declared events; refused");
        return;
    }
    if (listenerCount() == 0 || !context_) {
        logLine("[host] warning: " + moduleName() + " sent \"" + name +
                "\" with no listeners; dropped");
        return;
    }
    context_->bridge->post(
        [module = moduleName(), name, body = std::move(body)](ScriptRuntime& runtime) {
            runtime.emitModuleEvent(module, name, body);
        });
}

// ---- ModuleRegistry ----

ModuleRegistry::ModuleRegistry(std::shared_ptr<ScriptBridge> bridge) : bridge_(std::move(bridge)) {
    for (const auto& cls : registeredModuleClasses()) entries_.push_back({&cls, nullptr});
}

ModuleRegistry::~ModuleRegistry() = default;

std::shared_ptr<NativeModule> ModuleRegistry::create(Entry& entry) {
    auto module = entry.cls->factory();
    module->moduleName_ = entry.cls->name;
    module->contextHolder_ = std::make_shared<ModuleContext>(entry.cls->name, bridge_);
    module->context_ = module->contextHolder_.get();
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
    for (auto& e : entries_) e.instance.reset();
}

}  // namespace varnelo::host
