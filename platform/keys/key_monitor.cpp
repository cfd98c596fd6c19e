/*
 * Builds the monitor for whichever key source the shared rules pick, so the factory and the yes/no
 * check follow the same choice.
 */
#include "platform/keys/key_monitor.h"

#include "platform/core/log.h"
#include "platform/keys/evdev_key_monitor.h"
#include "platform/keys/x11_key_monitor.h"

namespace varnelo::platform {

std::unique_ptr<KeyMonitor> makeKeyMonitor(GMainContext* context) {
    std::optional<KeySource> source = chooseKeySource(systemKeySourceProbes());
    if (!source) {
        logLine("Key monitor: no key source can observe key presses");
        return nullptr;
    }
    // The monitor is returned unstarted: it hears nothing until the caller runs start.
    if (*source == KeySource::Evdev) return std::make_unique<EvdevKeyMonitor>(context);
    return std::make_unique<X11KeyMonitor>(context);
}

bool canObserveKeys() {
    return chooseKeySource(systemKeySourceProbes()).has_value();
}

}  // namespace varnelo::platform
