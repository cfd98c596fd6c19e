// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/script_host.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "host/detail/batch_pacing.h"
#include "host/detail/module_registry.h"
#include "host/detail/script_bridge.h"
#include "host/detail/script_runtime.h"
#include "host/detail/utf8.h"
#include "host/detail/view_registry.h"
#include "host/event_dispatcher.h"
#include "platform/core/log.h"
#include "platform/core/main_queue.h"

// Exported by libjavascriptcoregtk-4.1 without a public declaration. The C
// API never calls it, but parts of WebKit's support library (the memory
// pressure handler that a full collection consults) expect the main run
// loop to exist, and crash otherwise. It must run on the main thread.
namespace WTF {
void initializeMainThread();
}

namespace varnelo::host {

using platform::logLine;

namespace {
constexpr std::int64_t kRootTag = 1;
}

struct ScriptHost::Impl {
    ScriptHostOptions options;
    GMainContext* scriptContext = g_main_context_new();
    std::shared_ptr<ScriptBridge> bridge = std::make_shared<ScriptBridge>(scriptContext);
    std::shared_ptr<EventDispatcher> dispatcher = std::make_shared<EventDispatcher>(bridge);
    ModuleRegistry modules{bridge};
    ViewRegistry views{dispatcher};
    std::shared_ptr<std::function<void()>> batchObserver =
        std::make_shared<std::function<void()>>();
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // main thread only
    GMainLoop* scriptLoop = nullptr;
    std::thread scriptThread;
    bool running = false;
    bool shutDown = false;

    ~Impl() { g_main_context_unref(scriptContext); }
};

ScriptHost::ScriptHost(ScriptHostOptions options) : impl_(std::make_unique<Impl>()) {
    WTF::initializeMainThread();  // once per process; later calls do nothing
    impl_->options = std::move(options);
    impl_->modules.createMainThreadModules();
}

ScriptHost::~ScriptHost() {
    shutdown();
}

std::shared_ptr<RootView> ScriptHost::createRootView(const std::string&, const Value::Object&) {
    auto root = std::make_shared<RootView>();
    impl_->views.registerRoot(kRootTag, root);
    return root;
}

std::shared_ptr<EventDispatcher> ScriptHost::eventDispatcher() const {
    return impl_->dispatcher;
}

ComponentView* ScriptHost::viewForTag(std::int64_t tag) const {
    return impl_->views.view(tag);
}

void ScriptHost::setBatchObserver(std::function<void()> observer) {
    *impl_->batchObserver = std::move(observer);
}

bool ScriptHost::isScriptThread() const {
    return impl_->bridge->isScriptThread();
}

void ScriptHost::fatal(int status, const std::string& message) {
    logLine("[host] fatal: " + message);
    if (impl_->options.exitAfterFatal) {
        impl_->options.exitAfterFatal(status);
        return;
    }
    // Other threads may be anywhere: end at once, without running static
    // destructors under them. stderr and syslog lines are already written.
    ::_exit(status);
}

void ScriptHost::run() {
    Impl& impl = *impl_;
    if (impl.running) return;
    impl.running = true;

    std::optional<std::string> location =
        impl.options.bundleLocation ? impl.options.bundleLocation() : std::nullopt;
    if (!location) {
        fatal(kExitMissingBundle,
              "no script bundle: main.jsbundle was found neither next to the "
              "executable nor in the installed share/varnelo");
        return;
    }
    // A folder opens like a file and reads as nothing: refuse it by name.
    std::error_code notThere;
    if (std::filesystem::is_directory(*location, notThere)) {
        fatal(kExitBadBundle, "the bundle " + *location + " is a folder, not a script");
        return;
    }
    std::ifstream file(*location, std::ios::binary);
    std::ostringstream contents;
    if (file) contents << file.rdbuf();
    if (!file || file.bad()) {
        fatal(kExitMissingBundle, "no script bundle at " + *location);
        return;
    }
    // The bundle is taken byte for byte, with its length: a NUL is part of
    // the text, and a byte that is not UTF-8 is refused here rather than
    // leaving the engine an empty script.
    std::size_t badByte = 0;
    std::optional<std::u16string> source = detail::utf16FromUtf8(contents.view(), &badByte);
    if (!source) {
        fatal(kExitBadBundle, "the bundle " + *location +
                                  " is not a script: it is not UTF-8 text (a bad byte at offset " +
                                  std::to_string(badByte) + ")");
        return;
    }

    impl.scriptLoop = g_main_loop_new(impl.scriptContext, FALSE);
    RuntimeHooks hooks;
    hooks.fatal = [this](int status, const std::string& message) { fatal(status, message); };
    // A batch that only changes what the desktop shows on its own grid
    // waits for the main loop's next wake-up instead of making one.
    auto pacing = std::make_shared<detail::BatchPacing>(
        [this](const std::string& name) { return impl_->views.manager(name); });
    hooks.applyBatch = [alive = impl.alive, this, pacing](Value operations) {
        const auto latest = pacing->latest(operations, detail::BatchPacing::Clock::now());
        auto apply = [alive, this, operations = std::move(operations)] {
            if (!*alive) return;
            impl_->views.applyBatch(operations);
            if (*impl_->batchObserver) (*impl_->batchObserver)();
        };
        if (latest) {
            platform::MainQueue::shared().postBy(*latest, std::move(apply));
        } else {
            platform::MainQueue::shared().post(std::move(apply));
        }
    };
    hooks.viewConfig = [this](const std::string& name) -> Value {
        const ComponentManager* manager = impl_->views.manager(name);
        if (!manager) return Value{};
        Value::Array events;
        for (auto& e : manager->directEvents()) events.emplace_back(e);
        Value::Array props;
        for (auto& p : manager->properties()) props.emplace_back(p.name);
        return Value(Value::Object{{"directEvents", Value(std::move(events))},
                                   {"props", Value(std::move(props))}});
    };

    impl.scriptThread = std::thread(
        [&impl, hooks = std::move(hooks), source = std::move(*source), url = *location] {
            pthread_setname_np(pthread_self(), "script");
            // JavaScriptCore attaches its collector timers to the thread-default
            // context when the context group is made: push ours first.
            g_main_context_push_thread_default(impl.scriptContext);
            {
                ScriptRuntime runtime(impl.bridge, impl.modules, hooks);
                runtime.runBundle(source, url, impl.options.moduleName, kRootTag,
                                  impl.options.initialProperties);
                g_main_loop_run(impl.scriptLoop);
            }
            g_main_context_pop_thread_default(impl.scriptContext);
        });
}

void ScriptHost::shutdown() {
    Impl& impl = *impl_;
    if (impl.shutDown) return;
    impl.shutDown = true;

    // 1. The script: nothing new reaches it; its thread ends.
    impl.bridge->close();
    if (impl.scriptThread.joinable()) {
        GMainLoop* loop = impl.scriptLoop;
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_source_attach(quit, impl.scriptContext);
        g_source_unref(quit);
        impl.scriptThread.join();
    }
    if (impl.scriptLoop) {
        g_main_loop_unref(impl.scriptLoop);
        impl.scriptLoop = nullptr;
    }

    // 2. The views go, and with them what the user sees of the program (the
    // tray item leaves the panel): nothing the script drew outlives its
    // thread, and a module that is slow to stop (a sound device draining)
    // keeps nothing on screen meanwhile.
    *impl.alive = false;
    impl.views.clear();

    // 3. The modules stop (engines first of all), each on its queue; then
    // the main-thread work they queued while stopping. Bounded: a source
    // that is always ready must not hold the exit up.
    impl.modules.tearDown();
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
}

}  // namespace varnelo::host
