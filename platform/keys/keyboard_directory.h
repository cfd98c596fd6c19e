// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The keyboard devices of one input directory, kept open and in step with
// the directory: keyboards plugged in join, removed ones leave quietly. Each
// is opened read-only and non-blocking and never grabbed, so other programs
// see every key as before, and only the count of its presses is read from
// it (KeyPressReader).
//
// No event loop of its own: the owner watches the descriptors (watchFd and
// each keyboard's) in whichever loop it runs, GLib's or poll's, and calls
// readChanges or read when one is readable.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/keys/key_press_reader.h"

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

class KeyboardDirectory {
  public:
    struct Keyboard {
        std::string name;  // its node's name in the directory, or its path
        int fd;
        KeyPressReader reader;
    };

    // Told when a keyboard has joined and just before one leaves (its
    // descriptor still open), so that the owner can watch its descriptor.
    struct Listener {
        std::function<void(Keyboard&)> joined;
        std::function<void(Keyboard&)> leaving;
    };

    // What readChanges found.
    enum class Watch {
        continues,      // the directory is still watched
        directoryGone,  // it was removed: no further keyboard will be noticed
        failed,         // the watch itself broke; it has been let go
    };

    // The "event*" nodes of `directory`, watched for changes.
    KeyboardDirectory(std::string directory, KeyboardOpener opener, Listener listener = {});
    // Exactly the devices at `paths`, each opened with `opener` and never
    // looked for again once it is gone: a keyboard named by the user, or a
    // test's pipe.
    KeyboardDirectory(std::vector<std::string> paths, KeyboardOpener opener,
                      Listener listener = {});
    ~KeyboardDirectory() { close(); }

    KeyboardDirectory(const KeyboardDirectory&) = delete;
    KeyboardDirectory& operator=(const KeyboardDirectory&) = delete;

    // Watches the directory first, then opens every keyboard in it: one that
    // appears in between is seen by the watch (a node is opened once).
    // Answers 0, or the errno of a watch that could not be set up; the
    // keyboards present are open either way. Opening an open directory
    // looks again for keyboards.
    // Thread: the owner's. Real-time safe: no.
    int open();

    // Lets every keyboard leave and ends the watch. Thread: the owner's.
    void close();

    // The watch's descriptor while it is set up, else -1.
    int watchFd() const { return watchFd_; }

    // Reads what changed in the directory once watchFd is readable: nodes
    // made, removed, renamed or given new permissions. Thread: the owner's.
    Watch readChanges();

    // Reads a keyboard once its descriptor is readable and answers the key
    // presses in what it read. A keyboard whose reads end (unplugged) leaves,
    // and `keyboard` is then no more. Thread: the owner's.
    int read(Keyboard& keyboard);

    // The directory watched, or the paths given, for log lines.
    const std::string& where() const { return where_; }
    std::size_t size() const { return keyboards_.size(); }

    // Calls `visit(Keyboard&)` for every open keyboard.
    template <class Visit>
    void forEach(Visit&& visit) {
        for (auto& entry : keyboards_) visit(*entry.second);
    }

  private:
    std::vector<std::string> nodes() const;
    std::string pathOf(const std::string& name) const;
    void rescan();
    void tryOpen(const std::string& name);
    void forget(const std::string& name);
    int watch();
    void unwatch();

    std::string directory_;           // empty for a fixed list
    std::vector<std::string> paths_;  // the fixed list
    std::string where_;
    KeyboardOpener opener_;
    Listener listener_;
    std::map<std::string, std::unique_ptr<Keyboard>> keyboards_;  // by name
    int watchFd_ = -1;
};

}  // namespace varnelo::platform
