// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up figures of the script host: runs the application shell on a
// bundle that renders a small menu-like tree and reports, once the first
// batch of view operations has been applied on the main thread, the time
// since the process was started and the resident memory.
//   host_startup_probe --bundle FILE --started-ns <CLOCK_REALTIME ns before exec>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "host/app_delegate_base.h"
#include "host/component_manager.h"
#include "platform/core/main_queue.h"

namespace {

class BenchItem final : public varnelo::host::ComponentView {
  public:
    std::optional<std::string> title;
    bool checked = false;
    varnelo::host::DirectEventHandler onItemPress;
};

class BenchItemViewManager final : public varnelo::host::ComponentManager {
  public:
    BenchItemViewManager() {
        property("title", &BenchItem::title);
        property("checked", &BenchItem::checked);
        directEvent("onItemPress", &BenchItem::onItemPress);
    }
    std::shared_ptr<varnelo::host::ComponentView> view() override {
        return std::make_shared<BenchItem>();
    }
};
const varnelo::host::ComponentManagerRegistration<BenchItemViewManager> benchItemRegistration;

std::int64_t realtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double rssMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t started = realtimeNs();
    std::optional<std::string> bundle;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--bundle") bundle = argv[i + 1];
        if (arg == "--started-ns") started = std::strtoll(argv[i + 1], nullptr, 10);
    }
    varnelo::app::AppDelegate delegate(bundle);
    auto& app = varnelo::host::Application::shared();
    // The launch handling is queued by run(), behind this task; the observer
    // goes in right after it, before any batch can arrive.
    auto& mainQueue = varnelo::platform::MainQueue::shared();
    mainQueue.post([&mainQueue, &delegate, &app, started] {
        mainQueue.post([&delegate, &app, started] {
            delegate.host()->setBatchObserver([&app, started, done = false]() mutable {
                if (done) return;
                done = true;
                double ms = static_cast<double>(realtimeNs() - started) / 1e6;
                std::printf("host.first_commit_ms %.1f\n", ms);
                std::printf("host.rss_mb_after_first_render %.1f\n", rssMegabytes());
                std::fflush(stdout);
                app.terminate();
            });
        });
    });
    return app.run(delegate);
}
