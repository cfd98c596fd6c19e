// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The evdev backend: every keyboard device in the input directory
// (KeyboardDirectory: read-only, never grabbed, hot-plug aware), read on a
// GLib main context.

#include <glib.h>

#include <cstddef>
#include <map>
#include <string>

#include "platform/keys/fd_source.h"
#include "platform/keys/key_monitor.h"
#include "platform/keys/keyboard_directory.h"

namespace varnelo::platform {

class EvdevKeyMonitor final : public KeyMonitor {
  public:
    // `context`: where the watches live (the default main context when
    // null). `directory` and `opener` are replaceable for tests.
    explicit EvdevKeyMonitor(GMainContext* context = nullptr, std::string directory = "/dev/input",
                             KeyboardOpener opener = openKeyboardDevice);
    ~EvdevKeyMonitor() override;

    // Succeeds when the directory can be watched or a keyboard is open.
    bool start(Handler handler) override;
    void stop() override;
    std::string_view source() const override { return "evdev"; }

    // How many keyboards are open now.
    // Thread: the context's thread.
    std::size_t openKeyboards() const { return keyboards_.size(); }

  private:
    void onKeyboardReadable(KeyboardDirectory::Keyboard& keyboard);
    void onDirectoryChanged();
    void deliver(int presses);

    GMainContext* context_;
    KeyboardDirectory keyboards_;
    std::map<const KeyboardDirectory::Keyboard*, FdSource> watches_;
    FdSource directoryWatch_;
    Handler handler_;
    bool started_ = false;
    unsigned generation_ = 0;  // changes at every start and stop
};

}  // namespace varnelo::platform
