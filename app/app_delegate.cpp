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
    AppDelegateBase::applicationDidFinishLaunching(launchOptions);
}

void AppDelegate::loadRootWindow(const host::Value::Object* launchOptions) {
    auto rootView = createRootView(moduleName, initialProperties, launchOptions);
    window_ = std::make_unique<HostingWindow>(Rect{0, 0, 1, 1}, HostingWindow::kStyleBorderless,
                                              HostingWindow::kBackingBuffered, false);
    window_->setTitle(moduleName);
    auto controller = std::make_shared<ViewController>();
    controller->setView(rootView);
    rootView->setFrame(Rect{0, 0, 1, 1});
    window_->setContentViewController(controller);
    window_->orderOut();
}

void AppDelegate::applicationWillTerminate() {
    platform::prepareForProcessEnd();
    AppDelegateBase::applicationWillTerminate();
}

std::optional<std::string> AppDelegate::bundleURL() const {
    if (bundleOverride_) return existingBundle(*bundleOverride_);
    return findBundle(executableDirectory());
}

}  // namespace varnelo::app
