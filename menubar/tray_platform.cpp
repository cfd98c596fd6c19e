// SPDX-License-Identifier: GPL-3.0-or-later
#include "menubar/tray_platform.h"

#include "platform/system.h"

namespace varnelo::menubar {
namespace {

// Main thread only, like every tray object.
std::shared_ptr<platform::tray::TrayPlatform>& current() {
    static std::shared_ptr<platform::tray::TrayPlatform> platform;
    return platform;
}

}  // namespace

std::shared_ptr<platform::tray::TrayPlatform> sharedTrayPlatform() {
    auto& platform = current();
    if (!platform) platform = platform::machine().makeTray();
    return platform;
}

void setSharedTrayPlatformForTesting(std::shared_ptr<platform::tray::TrayPlatform> platform) {
    current() = std::move(platform);
}

}  // namespace varnelo::menubar
