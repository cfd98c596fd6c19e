// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/component_manager.h"

#include <utility>

#include "host/detail/view_registry.h"

namespace varnelo::host {

// A function-local static is built on the first call, so registrations in different source files
// can run in any order during static initialisation.
std::vector<ManagerClass>& registeredManagerClasses() {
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

ComponentManager::ComponentManager(std::string componentName)
    : componentName_(std::move(componentName)) {}

ComponentManager::~ComponentManager() = default;

void ComponentManager::showOnGrid(
    const std::string& name,
    PropertySpec::Clock::time_point (*shownBy)(PropertySpec::Clock::time_point now)) {
    for (auto& p : properties_) {
        if (p.name == name) p.shownBy = shownBy;
    }
}

std::vector<std::string> ComponentManager::directEvents() const {
    std::vector<std::string> out;
    for (const auto& p : properties_) {
        if (p.typeName == "directEvent") out.push_back(p.name);
    }
    return out;
}

}  // namespace varnelo::host
