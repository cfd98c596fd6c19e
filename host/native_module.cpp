// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/native_module.h"

#include <cxxabi.h>

#include <cassert>
#include <cstdlib>
#include <utility>

#include "host/detail/module_context.h"
#include "host/detail/module_registry.h"
#include "platform/core/log.h"

namespace varnelo::host {

using platform::logLine;

// ---- registration ----

std::vector<ModuleClass>& registeredModuleClasses() {
    // A local static is built on first use, so registrations in other source files find it ready
    // whatever order their initialisers run in.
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
    // Template arguments go first, as they may hold "::" themselves: "a::Box<b::Item>" becomes
    // "a::Box", then "Box".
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

}  // namespace detail

// ---- NativeModule ----

NativeModule::NativeModule() = default;
NativeModule::~NativeModule() = default;

void NativeModule::checkArguments(const std::string& name, decltype(CommandSpec::check) check) {
    for (auto& spec : commands_) {
        if (spec.name == name) {
            // Replaces an earlier check of the same command; exportCommand must have run first.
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

}  // namespace varnelo::host
