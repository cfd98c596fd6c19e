// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The application delegate: configures the script host on launch and keeps
// the root view the script's components render into. No window holds it:
// everything the user sees is the tray item the components build.

#include <memory>
#include <optional>
#include <string>

#include "host/app_delegate_base.h"

namespace varnelo::app {

class AppDelegate final : public host::AppDelegateBase {
  public:
    // `bundleOverride`: the --bundle FILE of the command line, if given.
    explicit AppDelegate(std::optional<std::string> bundleOverride = std::nullopt);

    // Sets module name "varnelo", empty initial properties and the
    // dependency provider, then lets the host start.
    // Thread: main.
    void applicationDidFinishLaunching(const host::Value::Object& launchOptions) override;

    // Builds the root view, 1 x 1 and never shown, and keeps it.
    // Thread: main.
    void loadRootWindow(const host::Value::Object* launchOptions) override;

    // The --bundle file, or main.jsbundle found next to the executable or in
    // share/varnelo; absent when that file is not there. Asked afresh every
    // time.
    // Thread: any.
    std::optional<std::string> bundleURL() const override;

    // Lets the host shut down in order, leaving the sound device's last
    // close to the process's end (see prepareForProcessEnd).
    // Thread: main.
    void applicationWillTerminate() override;

    // The root view, once the host has asked for it.
    // Thread: main.
    host::RootView* rootView() const { return rootView_.get(); }

  private:
    std::optional<std::string> bundleOverride_;
    std::shared_ptr<host::RootView> rootView_;
};

}  // namespace varnelo::app
