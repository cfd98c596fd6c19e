// SPDX-License-Identifier: GPL-3.0-or-later
// Modules and components written for the host's tests. They record what the
// host does to them so that the test bundles can report it.

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/component_manager.h"
#include "host/event_dispatcher.h"
#include "host/event_emitter.h"
#include "host/native_module.h"
#include "host/value_conversions.h"
#include "platform/core/log.h"
#include "platform/core/main_queue.h"
#include "platform/core/serial_queue.h"

namespace varnelo::tests {

using host::Promise;
using host::Value;

namespace {

// On Linux the thread id of a process's main thread equals its process id, so comparing the two
// tells whether the caller runs there.
bool onMainThread() {
    return gettid() == getpid();
}

// Thread names on Linux hold at most 15 characters and a terminator, which the 16 bytes just fit.
// The buffer starts zeroed, so a failed lookup gives an empty string.
std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

// ---- TestRecorder: commands, arguments, promises ----

class TestRecorder final : public host::NativeModule {
  public:
    TestRecorder() {
        exportCommand("record", &TestRecorder::record);
        exportCommand("typed", &TestRecorder::typed);
        exportCommand("settleTwice", &TestRecorder::settleTwice);
        exportCommand("rejectWith", &TestRecorder::rejectWith);
        exportCommand("echo", &TestRecorder::echo);
        exportCommand("report", &TestRecorder::report);
        exportCommand("where", &TestRecorder::where);
    }

    void setUp() override { setUpOnScript_ = threadName() == "script"; }
    void invalidate() override { platform::logLine("[TestRecorder] stopped"); }
    void where(Promise promise) {
        promise.resolve(Value::Object{{"setUpOnScript", Value(setUpOnScript_)}});
    }

    // The flags only ever go from false to true, so a single call on the wrong thread still shows
    // in report after many good ones.
    void record(std::int64_t n) {
        order_.emplace_back(n);
        if (!commandQueue().isCurrent()) offQueue_ = true;
        if (onMainThread()) onMain_ = true;
        if (threadName() == "script") onScript_ = true;
    }

    // Each argument arrives in its C++ type and is wrapped in a Value again, so report shows what
    // the command really received after conversion.
    void typed(bool b, std::int64_t i, double d, std::string s, Value any) {
        typedCalls_.emplace_back(
            Value::Array{Value(b), Value(i), Value(d), Value(std::move(s)), std::move(any)});
    }

    // Settles one promise three times in a row, with two different values and then a rejection, so
    // that the script can tell which one reached it.
    void settleTwice(Promise promise) {
        promise.resolve("first");
        promise.resolve("second");
        promise.reject("E_LATE", "a reject after the resolve");
    }

    // Strings by value, as every command takes its arguments.
    void rejectWith(std::string code,     // NOLINT(performance-unnecessary-value-param)
                    std::string message,  // NOLINT(performance-unnecessary-value-param)
                    bool withError, Promise promise) {
        // The two branches take different overloads: one attaches a native error with a domain
        // field, the other sends only the code and message.
        if (withError) {
            promise.reject(code, message,
                           host::NativeError{"the disk is on fire", {{"domain", Value("test")}}});
        } else {
            promise.reject(code, message);
        }
        promise.resolve(true);  // ignored
    }

    void echo(Value value, Promise promise) { promise.resolve(std::move(value)); }

    // The queue name is taken while report itself runs; the other fields were gathered by earlier
    // calls. Nothing is cleared, so a second report repeats the first one's entries.
    void report(Promise promise) {
        promise.resolve(Value::Object{{"order", Value(order_)},
                                      {"offQueue", Value(offQueue_)},
                                      {"onMain", Value(onMain_)},
                                      {"onScript", Value(onScript_)},
                                      {"queueName", Value(threadName())},
                                      {"typedCalls", Value(typedCalls_)}});
    }

  private:
    // Command queue only.
    Value::Array order_;
    Value::Array typedCalls_;
    bool offQueue_ = false;
    bool onMain_ = false;
    bool onScript_ = false;
    bool setUpOnScript_ = false;
};
// Constructing this static object registers the module during static initialisation, so no other
// code here needs to name it.
static const host::ModuleRegistration<TestRecorder> testRecorderRegistration;

// ---- TestMainSetup: a module that asks for main-thread set-up ----

class TestMainSetup final : public host::NativeModule {
  public:
    // The initialiser samples the thread during construction and setUp samples it again, so the
    // two steps are reported separately.
    TestMainSetup() : constructedOnMain_(onMainThread()) {
        exportCommand("where", &TestMainSetup::where);
    }
    void setUp() override { setUpOnMain_ = onMainThread(); }
    void where(Promise promise) {
        promise.resolve(Value::Object{{"constructedOnMain", Value(constructedOnMain_)},
                                      {"setUpOnMain", Value(setUpOnMain_)}});
    }

  private:
    const bool constructedOnMain_;
    bool setUpOnMain_ = false;  // written before the script can call
};
static const host::ModuleRegistration<TestMainSetup> testMainSetupRegistration{
    "", host::MainThreadSetup::required};

// ---- TestEmitter: listener notices and events ----

class TestEmitter final : public host::EventEmitterModule {
  public:
    TestEmitter() {
        exportCommand("emitTicks", &TestEmitter::emitTicks);
        exportCommand("emitUndeclared", &TestEmitter::emitUndeclared);
        exportCommand("notices", &TestEmitter::notices);
    }

    // onTick is the only declared event; emitUndeclared sends a name outside this list on purpose.
    std::vector<std::string> supportedEvents() const override { return {"onTick"}; }

    void startObserving() override { notice("start"); }
    void stopObserving() override { notice("stop"); }

    // Sends from a thread of its own: events may come from anywhere.
    void emitTicks(std::int64_t count) {
        // The lambda uses this, so the join below must come before the return. It also makes the
        // command block until every event is sent. A count of 3 sends i = 0, 1, 2 with even =
        // true, false, true; zero or less sends none.
        std::thread sender([this, count] {
            for (std::int64_t i = 0; i < count; ++i) {
                sendEvent("onTick",
                          {{"i", Value(i)}, {"label", Value("tick")}, {"even", Value(i % 2 == 0)}});
            }
        });
        sender.join();
    }

    void emitUndeclared() { sendEvent("onNope", {}); }

    void notices(Promise promise) {
        promise.resolve(
            Value::Object{{"notices", Value(notices_)}, {"count", Value(listenerCount())}});
    }

  private:
    // A notice on the wrong queue is stored under another text, such as "start-off-queue", so the
    // script sees the mistake in the list itself. The log line carries the plain word either way.
    void notice(const std::string& what) {
        if (!commandQueue().isCurrent())
            what == "start" ? notices_.emplace_back("start-off-queue")
                            : notices_.emplace_back("stop-off-queue");
        else
            notices_.emplace_back(what);
        platform::logLine("[TestEmitter] notice: " + what);
    }
    Value::Array notices_;  // command queue only
};
static const host::ModuleRegistration<TestEmitter> testEmitterRegistration;

// ---- TestBoxView: a component that journals the host's calls ----

namespace {
std::vector<std::string>& journal() {  // main thread only
    static std::vector<std::string> entries;
    return entries;
}
}  // namespace

class TestBox;
// The pointers do not own the boxes. The constructor adds each box and the destructor takes it
// out, so no entry outlives its box.
std::vector<TestBox*>& liveBoxes() {  // main thread only
    static std::vector<TestBox*> boxes;
    return boxes;
}

class TestBox final : public host::ComponentView {
  public:
    explicit TestBox(std::shared_ptr<host::EventDispatcher> dispatcher)
        : dispatcher_(std::move(dispatcher)) {
        liveBoxes().push_back(this);
    }
    ~TestBox() override {
        journal().push_back("destroy " + name());
        platform::logLine("[TestBox] released " + name());
        liveBoxes().erase(std::find(liveBoxes().begin(), liveBoxes().end(), this));
    }

    std::optional<std::string> label;
    bool flag = false;
    double size = 0;
    // The conversion below yields only 0, 1 or 2, so -1 in the journal means that no converted
    // value was set.
    std::int64_t mode = -1;
    host::DirectEventHandler onPoke;

    // Without a label, a box with tag 7 is called "#7". The name follows the label, so one box can
    // appear under two names in the journal.
    std::string name() const { return label.value_or("#" + std::to_string(tag())); }

    void propsDidChange(const std::set<std::string>& changed) override {
        std::string entry = "props " + name() + " label=" + label.value_or("(absent)") +
                            " flag=" + (flag ? "true" : "false") +
                            " size=" + Value(size).describe() + " mode=" + std::to_string(mode) +
                            " onPoke=" + (onPoke ? "yes" : "no") + " changed=";
        // The set iterates in sorted order, so the entry does not depend on the order of the
        // changes: label and flag give "flag,label,".
        for (const auto& c : changed) entry += c + ",";
        journal().push_back(entry);
    }
    // The cast is unchecked: a TestBox may have only TestBox children.
    void insertChild(host::ComponentView& child, std::size_t index) override {
        ComponentView::insertChild(child, index);
        journal().push_back("insert " + name() + " " + static_cast<TestBox&>(child).name() + " " +
                            std::to_string(index));
    }
    void removeChild(host::ComponentView& child) override {
        // The name is copied first, so the child is not touched after the base class has let it
        // go.
        std::string childName = static_cast<TestBox&>(child).name();
        ComponentView::removeChild(child);
        journal().push_back("remove " + name() + " " + childName);
    }
    void childrenDidChange() override {
        std::string entry = "childrenDidChange " + name() + " [";
        for (const auto& c : children()) entry += static_cast<TestBox&>(*c).name() + ",";
        journal().push_back(entry + "]");
    }

    // Events carry count 0 up to times - 1, so the script can tell which ones arrived. They go out
    // whether or not onPoke is set.
    void poke(std::int64_t times, bool coalesce) {
        for (std::int64_t k = 0; k < times; ++k) {
            dispatcher_->sendEvent(std::make_unique<host::BasicComponentEvent>(
                tag(), "onPoke", Value(Value::Object{{"count", Value(k)}}), coalesce));
        }
    }

  private:
    // Shared ownership keeps the dispatcher alive for as long as the box may send.
    std::shared_ptr<host::EventDispatcher> dispatcher_;
};

// "A" -> 1, "B" -> 2; the numbers 1 and 2 stay; anything else gives 0.
static const host::ValueConversion<std::int64_t> testModeConversion{
    "TestMode", [](const Value& v) -> std::int64_t {
        if (v.isString()) return v.asString() == "A" ? 1 : v.asString() == "B" ? 2 : 0;
        // A value with no integer reading gives 0, just as an unlisted number such as 3 does.
        auto n = v.asInt64();
        return n && (*n == 1 || *n == 2) ? *n : 0;
    }};

class TestBoxViewManager final : public host::ComponentManager {
  public:
    TestBoxViewManager() {  // the name comes from the class: "TestBoxView"
        property("label", &TestBox::label);
        property("flag", &TestBox::flag);
        property("size", &TestBox::size);
        // "TestMode" must match the name given to testModeConversion above; the last argument is
        // the default and equals the field's initial value.
        property("mode", "TestMode", &TestBox::mode, std::int64_t{-1});
        directEvent("onPoke", &TestBox::onPoke);
    }
    std::shared_ptr<host::ComponentView> view() override {
        return std::make_shared<TestBox>(eventDispatcher());
    }
};
static const host::ComponentManagerRegistration<TestBoxViewManager> testBoxRegistration;

// ---- TestViews: reads the journal and pokes boxes ----

class TestViews final : public host::NativeModule {
  public:
    TestViews() {
        // The method is not called journal because that name would hide the free function it
        // calls.
        exportCommand("journal", &TestViews::takeJournal);
        exportCommand("poke", &TestViews::poke);
    }

    // Resolves, from the main thread, with the entries since the last call.
    void takeJournal(Promise promise) {
        // Copying and clearing happen in one main-thread task, so no box can add an entry between
        // them and have it lost.
        platform::MainQueue::shared().post([promise] {
            Value::Array entries;
            for (auto& e : journal()) entries.emplace_back(e);
            journal().clear();
            promise.resolve(Value(std::move(entries)));
        });
    }

    // Sends `times` events from one main-thread task; coalescable ones
    // replace each other until delivered.
    void poke(std::int64_t tag, std::int64_t times, bool coalesce) {
        // The task captures plain values and not the module, so it does not depend on the module's
        // lifetime. A tag that matches no live box sends nothing.
        platform::MainQueue::shared().post([tag, times, coalesce] {
            for (TestBox* box : liveBoxes()) {
                if (box->tag() == tag) box->poke(times, coalesce);
            }
        });
    }
};
static const host::ModuleRegistration<TestViews> testViewsRegistration{"TestViews"};

}  // namespace varnelo::tests
