// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The tray the menu-bar components draw into. The program has one for the
// whole process: the system's (platform/system.h), made on first use. Unit
// tests put a double in its place before they make components.

#include <memory>

#include "platform/tray/tray.h"

namespace varnelo::menubar {

// The process-wide tray; made on the first call.
// Thread: main only (the tray's objects live there).
std::shared_ptr<platform::tray::TrayPlatform> sharedTrayPlatform();

// Replaces the process-wide tray (null: the real one again, made afresh on
// next use). Components made earlier keep the tray they were made with.
// Thread: main only.
void setSharedTrayPlatformForTesting(std::shared_ptr<platform::tray::TrayPlatform> platform);

}  // namespace varnelo::menubar
