// SPDX-License-Identifier: GPL-3.0-or-later
// What a status event costs the script host: a module sends N events shaped
// like the engine's "onSpeedUpdate" from the main thread, 40 a second as
// when one types 20 keys a second, to a bundle whose listener sets the
// title of a status item as the application's does (half of them change
// it); the script and main threads' CPU time and their wake-ups are read
// from the kernel around them.
//   host_events_probe --bundle FILE
// The bundle asks for its events (BenchEmitter.run); the probe prints
// host.event_script_us, host.event_main_us, host.event_script_wakeups and
// host.event_main_wakeups, each per event.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "app/app_delegate.h"
#include "host/app_delegate_base.h"
#include "host/component_manager.h"
#include "host/event_emitter.h"
#include "platform/core/main_queue.h"

namespace {

using varnelo::host::Value;

std::atomic<int> titlesSet{0};

class BenchItem final : public varnelo::host::ComponentView {
  public:
    std::optional<std::string> title;
    void propsDidChange(const std::set<std::string>& changed) override {
        if (changed.count("title")) titlesSet.fetch_add(1, std::memory_order_relaxed);
    }
};

class BenchItemViewManager final : public varnelo::host::ComponentManager {
  public:
    BenchItemViewManager() { property("title", &BenchItem::title); }
    std::shared_ptr<varnelo::host::ComponentView> view() override {
        return std::make_shared<BenchItem>();
    }
};
const varnelo::host::ComponentManagerRegistration<BenchItemViewManager> benchItemRegistration;

struct ThreadFigures {
    std::uint64_t cpuNs = 0;
    std::uint64_t switches = 0;
};
ThreadFigures threadNamed(const std::string& name);

const char* const kBars[] = {"\u2582\u2584\u2586\u2583", "\u2583\u2585\u2584\u2582"};

// Sends the events once the bundle listens and asks for them (`run`), from
// the main thread, on a 25 ms grid; then reports and ends the program.
class BenchEmitter final : public varnelo::host::EventEmitterModule,
                           public std::enable_shared_from_this<BenchEmitter> {
  public:
    BenchEmitter() { exportCommand("run", &BenchEmitter::run); }
    std::vector<std::string> supportedEvents() const override { return {"onSpeedUpdate"}; }

    void run(std::int64_t events) {
        auto& main = varnelo::platform::MainQueue::shared();
        // A second for the start-up's own work to settle.
        main.postAt(main.now() + std::chrono::seconds(1), [this, events] {
            events_ = static_cast<int>(events);
            script0_ = threadNamed("script");
            main0_ = threadNamed("");
            next_ = varnelo::platform::MainQueue::shared().now();
            tick();
        });
    }

  private:
    void tick() {
        auto& main = varnelo::platform::MainQueue::shared();
        if (sent_ == events_) {
            // The last ones are on their way: the script idle again first.
            main.postAt(main.now() + std::chrono::milliseconds(300), [this] { report(); });
            return;
        }
        // Two events with the same bars, then two with other bars: every
        // other event changes the title, as while one types.
        sendEvent("onSpeedUpdate",
                  Value::Object{{"speed", Value(1.4 * 0.5 + 0.8)},
                                {"energy", Value(0.5)},
                                {"visualizer", Value(std::string(kBars[(sent_ / 2) % 2]))}});
        ++sent_;
        next_ += std::chrono::milliseconds(25);
        main.postAt(next_, [this] { tick(); });
    }

    void report() {
        const ThreadFigures script = threadNamed("script");
        const ThreadFigures main = threadNamed("");
        const double n = events_;
        std::printf("events: %d sent, %d titles set\n", events_, titlesSet.load());
        std::printf("host.event_script_us %.2f\n",
                    static_cast<double>(script.cpuNs - script0_.cpuNs) / 1e3 / n);
        std::printf("host.event_main_us %.2f\n",
                    static_cast<double>(main.cpuNs - main0_.cpuNs) / 1e3 / n);
        std::printf("host.event_script_wakeups %.2f\n",
                    static_cast<double>(script.switches - script0_.switches) / n);
        std::printf("host.event_main_wakeups %.2f\n",
                    static_cast<double>(main.switches - main0_.switches) / n);
        std::fflush(stdout);
        varnelo::host::Application::shared().terminate();
    }

    int events_ = 0;
    int sent_ = 0;
    varnelo::platform::TimedExecutor::Clock::time_point next_;
    ThreadFigures script0_, main0_;
};
const varnelo::host::ModuleRegistration<BenchEmitter> benchEmitterRegistration;

// The CPU time and the voluntary context switches (each a wake-up) of one
// of the process's threads: the one called `name`, or the main thread (the
// process's own id) for an empty name. Threads that never name themselves
// (the script engine's allocator's) carry the program's name too.
ThreadFigures threadNamed(const std::string& name) {
    ThreadFigures figures;
    const std::string self = std::to_string(getpid());
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return figures;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        if (name.empty()) {
            if (self != entry->d_name) continue;
        } else {
            std::ifstream comm(task + "/comm");
            std::string thread;
            std::getline(comm, thread);
            if (thread != name) continue;
        }
        std::ifstream schedstat(task + "/schedstat");
        schedstat >> figures.cpuNs;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                figures.switches = std::strtoull(line.c_str() + 24, nullptr, 10);
        }
    }
    closedir(dir);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> bundle;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--bundle") bundle = argv[i + 1];
    }
    varnelo::app::AppDelegate delegate(bundle);
    return varnelo::host::Application::shared().run(delegate);
}
