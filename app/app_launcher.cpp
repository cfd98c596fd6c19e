// SPDX-License-Identifier: GPL-3.0-or-later
// AppLauncher: the module that lets the script quit the application.

#include "host/app_delegate_base.h"
#include "host/native_module.h"
#include "platform/core/main_queue.h"

namespace varnelo::app {

class AppLauncher final : public host::NativeModule {
  public:
    AppLauncher() { exportCommand("exitApp", &AppLauncher::exitApp); }

    // Queues the quit on the main thread and returns at once; the process
    // then shuts down in order and exits with status 0.
    // Thread: the command queue.
    void exitApp() {
        platform::MainQueue::shared().post([] { host::Application::shared().terminate(); });
    }
};

// An empty name: the script knows the module by its class name.
static const host::ModuleRegistration<AppLauncher> appLauncherRegistration{""};

}  // namespace varnelo::app
