// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/app_delegate_base.h"

#include <glib.h>

#include "platform/core/main_queue.h"

namespace varnelo::host {

AppDelegateBase::~AppDelegateBase() = default;

std::optional<std::string> AppDelegateBase::sourceURLForHost(const ScriptHost&) const {
    return bundleURL();
}

void AppDelegateBase::applicationDidFinishLaunching(const Value::Object& launchOptions) {
    ScriptHostOptions options;
    options.moduleName = moduleName;
    options.initialProperties = initialProperties;
    // Reads host_ when called, not now: host_ is still unset until the constructor below returns,
    // so the location can be asked for only after that.
    options.bundleLocation = [this]() { return sourceURLForHost(*host_); };
    host_ = std::make_unique<ScriptHost>(std::move(options));
    loadRootWindow(&launchOptions);
    host_->run();
}

std::shared_ptr<RootView> AppDelegateBase::createRootView(const std::string& name,
                                                          const Value::Object& props,
                                                          const Value::Object*) {
    return host_ ? host_->createRootView(name, props) : nullptr;
}

void AppDelegateBase::applicationWillTerminate() {
    if (host_) host_->shutdown();
}

struct Application::Loop {
    GMainLoop* loop;
};

Application& Application::shared() {
    static Application app;
    return app;
}

int Application::run(AppDelegateBase& delegate, Value::Object launchOptions) {
    Loop loop{g_main_loop_new(nullptr, FALSE)};
    loop_ = &loop;
    // Posted so that launch runs inside the loop; a quit requested before g_main_loop_run would be
    // lost. Capturing delegate by reference holds because run blocks.
    platform::MainQueue::shared().post([&delegate, options = std::move(launchOptions)] {
        delegate.applicationDidFinishLaunching(options);
    });
    g_main_loop_run(loop.loop);
    delegate.applicationWillTerminate();
    loop_ = nullptr;
    g_main_loop_unref(loop.loop);
    return 0;
}

void Application::terminate() {
    // Outside run loop_ is null, so this does nothing.
    if (loop_) g_main_loop_quit(loop_->loop);
}

}  // namespace varnelo::host
