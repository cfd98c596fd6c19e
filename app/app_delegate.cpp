// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/app_delegate.h"

#include "app/bundle_location.h"
#include "platform/system.h"

namespace varnelo::app {

AppDelegate::AppDelegate(std::optional<std::string> bundleOverride)
    : bundleOverride_(std::move(bundleOverride)) {}

void AppDelegate::applicationDidFinishLaunching(const host::Value::Object& launchOptions) {
    moduleName = "varnelo";
    initialProperties = {};
    dependencyProvider = std::make_shared<host::DependencyProvider>();
    // Called last, so the host starts with the three fields above already filled.
    AppDelegateBase::applicationDidFinishLaunching(launchOptions);
}

void AppDelegate::loadRootWindow(const host::Value::Object* launchOptions) {
    rootView_ = createRootView(moduleName, initialProperties, launchOptions);
    rootView_->setFrame(host::Rect{0, 0, 1, 1});
}

void AppDelegate::applicationWillTerminate() {
    platform::prepareForProcessEnd();
    AppDelegateBase::applicationWillTerminate();
}

std::optional<std::string> AppDelegate::bundleURL() const {
    // An override naming a missing file yields no bundle at all; the search beside the executable
    // is not tried instead.
    if (bundleOverride_) return existingBundle(*bundleOverride_);
    return findBundle(executableDirectory());
}

}  // namespace varnelo::app
