// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The application side of the host: a delegate base that the application
// derives from, and the process-wide application object that runs the main
// loop on the main thread.
//
// Launch: Application::run() enters the main loop and calls the delegate's
// applicationDidFinishLaunching() from it. The delegate fills in its
// settings (module name, initial properties, dependency provider) and
// passes on to this base, which creates the host, calls loadRootWindow()
// once and runs the bundle. Application::terminate() ends the loop; run()
// then calls applicationWillTerminate() (which shuts the host down in order)
// and returns the exit status.

#include <memory>
#include <optional>
#include <string>

#include "host/script_host.h"
#include "host/value.h"

namespace varnelo::host {

// The host's table of optional built-in modules and components. This host
// has none: the program's own modules and components register themselves
// before main, so there is nothing to ask it yet.
class DependencyProvider {
  public:
    virtual ~DependencyProvider() = default;
};

class AppDelegateBase {
  public:
    virtual ~AppDelegateBase();

    // Settings, filled in on launch before the host starts.
    std::string moduleName;
    Value::Object initialProperties;
    std::shared_ptr<DependencyProvider> dependencyProvider;

    // Creates the host, calls loadRootWindow(launchOptions) once, then runs
    // the bundle.
    // Thread: main.
    virtual void applicationDidFinishLaunching(const Value::Object& launchOptions);

    // Builds the root view (rootViewFactory) and whatever holds it.
    // Thread: main.
    virtual void loadRootWindow(const Value::Object* launchOptions) = 0;

    // Where the bundle is; absent when there is none. Asked afresh each time.
    // Thread: any.
    virtual std::optional<std::string> bundleURL() const = 0;
    // The location the host's script runtime loads; the same by default.
    virtual std::optional<std::string> sourceURLForHost(const ScriptHost& host) const;

    // Shuts the host down in order.
    // Thread: main.
    virtual void applicationWillTerminate();

    // The host's root-view factory; null before launch.
    // Thread: main.
    std::shared_ptr<RootView> createRootView(const std::string& moduleName,
                                             const Value::Object& initialProperties,
                                             const Value::Object* launchOptions);

    // Thread: main.
    ScriptHost* host() const { return host_.get(); }

  private:
    std::unique_ptr<ScriptHost> host_;
};

class Application {
  public:
    // Thread: any.
    static Application& shared();

    // Runs the main loop on the calling thread (the main thread) until
    // terminate(); returns the exit status (0).
    // Thread: main.
    int run(AppDelegateBase& delegate, Value::Object launchOptions = {});

    // Ends the main loop after the current main-thread work.
    // Thread: main.
    void terminate();

  private:
    // The main loop while run() runs; its type stays in the .cpp, so that
    // the application's headers name no event-loop library.
    struct Loop;
    Loop* loop_ = nullptr;
};

}  // namespace varnelo::host
