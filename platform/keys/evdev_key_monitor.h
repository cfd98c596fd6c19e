#pragma once
// The evdev backend: every keyboard device in the input directory, opened
// read-only and non-blocking and never grabbed, so other programs see every
// key as before. The directory is watched: keyboards plugged in while the
// monitor runs join, removed ones are dropped quietly.

#include <glib.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/keys/fd_source.h"
#include "platform/keys/key_monitor.h"

namespace varnelo::platform {

// Opens the node at `path` if it is a keyboard and answers the descriptor
// (the caller owns it), or -1 for anything else: not openable, not an evdev
// device, no letter keys or space bar.
using KeyboardOpener = std::function<int(const std::string& path)>;

// The real opener: O_RDONLY | O_NONBLOCK | O_CLOEXEC, then libevdev asks the
// device for EV_KEY with KEY_A or KEY_SPACE. Never grabbed.
// Thread: any. Real-time safe: no.
int openKeyboardDevice(const std::string& path);

// Whether some "event*" node in `directory` opens as a keyboard.
// Thread: any. Real-time safe: no.
bool anyKeyboardReadable(const std::string& directory = "/dev/input",
                         const KeyboardOpener& opener = openKeyboardDevice);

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
    std::size_t openKeyboards() const { return devices_.size(); }

  private:
    struct Device;

    void onDeviceReadable(Device& device);
    void onDirectoryChanged();

    void rescan();
    void tryOpen(const std::string& name);
    void forget(const std::string& name);
    void deliver(int presses);
    int watchDirectory();  // 0, or the errno of the failure
    void unwatchDirectory();

    GMainContext* context_;
    std::string directory_;
    KeyboardOpener opener_;
    Handler handler_;
    bool started_ = false;
    unsigned generation_ = 0;                                 // changes at every start and stop
    std::map<std::string, std::unique_ptr<Device>> devices_;  // by node name
    int inotifyFd_ = -1;
    FdSource inotifySource_;
};

}  // namespace varnelo::platform
