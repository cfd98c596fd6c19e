// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The script host: runs a JavaScript bundle on a script thread of its own
// (JavaScriptCore, with its own GLib main context), gives it the registered
// native modules and component managers, and applies its view operations to
// native views on the main thread.
//
// Lifecycle, all on the main thread: construct (creates the component
// managers and the modules that need main-thread set-up), createRootView()
// for the root of the script's tree, run() to load and run the bundle,
// shutdown() (or destruction) to stop the script, the modules and the views
// in order.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/component_view.h"
#include "host/value.h"

namespace varnelo::host {

class EventDispatcher;

// Process exit statuses of fatal errors (sysexits).
inline constexpr int kExitScriptError = 70;    // EX_SOFTWARE
inline constexpr int kExitMissingBundle = 66;  // EX_NOINPUT
inline constexpr int kExitBadBundle = 65;      // EX_DATAERR: a folder, or not UTF-8 text

struct ScriptHostOptions {
    // The application the bundle registered with AppRegistry, and its props.
    std::string moduleName;
    Value::Object initialProperties;
    // Where the bundle is; asked each time the host loads it. Absent: none.
    std::function<std::optional<std::string>()> bundleLocation;
    // Called on a fatal error after it was logged; the default ends the
    // process at once with `status`. Thread: script or main.
    std::function<void(int status)> exitAfterFatal;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// The root of the script's component tree, held by the application's window.
class RootView : public ComponentView {
  public:
    // Thread: main.
    const Rect& frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }

  private:
    Rect frame_;
};

class ScriptHost {
  public:
    // Thread: main.
    explicit ScriptHost(ScriptHostOptions options);
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    // The host's root-view factory: a root view for `moduleName`, known to
    // the script by the tag it is run with.
    // Thread: main.
    std::shared_ptr<RootView> createRootView(const std::string& moduleName,
                                             const Value::Object& initialProperties);

    // Starts the script thread, loads the bundle and runs the application
    // under the module name in the root view. A missing bundle is fatal
    // (status 66); so is a bundle that is no script, a folder or not UTF-8
    // text (65), and an exception escaping the script (status 70).
    // Thread: main; once.
    void run();

    // Orderly stop: the script thread ends, every module is invalidated on
    // its command queue and its queue drained, pending main-thread work runs,
    // and the views are released. Idempotent.
    // Thread: main.
    void shutdown();

    // Thread: main.
    std::shared_ptr<EventDispatcher> eventDispatcher() const;

    // The view with `tag`, or null.
    // Thread: main.
    ComponentView* viewForTag(std::int64_t tag) const;

    // Called after every batch of view operations has been applied.
    // Thread: main.
    void setBatchObserver(std::function<void()> observer);

    // Whether the caller runs on the script thread.
    // Thread: any.
    bool isScriptThread() const;

    // Logs `message` as fatal and exits with `status` (see options).
    // Thread: any.
    void fatal(int status, const std::string& message);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnelo::host
