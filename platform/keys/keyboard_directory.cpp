// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/keyboard_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace varnelo::platform {
namespace {

// Keyboards appear as eventN; the other names in the directory are legacy
// mouse nodes and the by-id / by-path links to the same event nodes, which
// would count each press twice.
bool isEventNode(std::string_view name) {
    return name.starts_with("event");
}

std::vector<std::string> eventNodes(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return names;
    while (dirent* entry = ::readdir(dir)) {
        if (isEventNode(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

std::string joined(const std::vector<std::string>& paths) {
    std::string all;
    for (const auto& path : paths) {
        if (!all.empty()) all += ", ";
        all += path;
    }
    return all;
}

}  // namespace

int openKeyboardDevice(const std::string& path) {
    // O_NOCTTY: a node that turns out to be a terminal must not become ours.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    libevdev* device = nullptr;
    if (libevdev_new_from_fd(fd, &device) < 0) {
        ::close(fd);
        return -1;
    }
    bool keyboard = libevdev_has_event_code(device, EV_KEY, KEY_A) ||
                    libevdev_has_event_code(device, EV_KEY, KEY_SPACE);
    libevdev_free(device);  // leaves the descriptor open
    if (!keyboard) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool anyKeyboardReadable(const std::string& directory, const KeyboardOpener& opener) {
    for (const auto& name : eventNodes(directory)) {
        std::string path = directory;
        path += '/';
        path += name;
        int fd = opener(path);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

KeyboardDirectory::KeyboardDirectory(std::string directory, KeyboardOpener opener,
                                     Listener listener)
    : directory_(std::move(directory)),
      where_(directory_),
      opener_(std::move(opener)),
      listener_(std::move(listener)) {}

KeyboardDirectory::KeyboardDirectory(std::vector<std::string> paths, KeyboardOpener opener,
                                     Listener listener)
    : paths_(std::move(paths)),
      where_(joined(paths_)),
      opener_(std::move(opener)),
      listener_(std::move(listener)) {}

int KeyboardDirectory::open() {
    int error = watchFd_ >= 0 ? 0 : watch();
    rescan();
    return error;
}

void KeyboardDirectory::close() {
    unwatch();
    while (!keyboards_.empty()) forget(keyboards_.begin()->first);
}

std::vector<std::string> KeyboardDirectory::nodes() const {
    return directory_.empty() ? paths_ : eventNodes(directory_);
}

std::string KeyboardDirectory::pathOf(const std::string& name) const {
    return directory_.empty() ? name : directory_ + "/" + name;
}

int KeyboardDirectory::watch() {
    if (directory_.empty()) return 0;  // a fixed list has nothing to watch
    watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ < 0) return errno;
    // IN_ATTRIB: a fresh node is often created root-only and opened up to
    // the input group a moment later.
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB |
                    IN_DELETE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(watchFd_, directory_.c_str(), mask) < 0) {
        int error = errno;
        unwatch();
        return error;
    }
    return 0;
}

void KeyboardDirectory::unwatch() {
    if (watchFd_ >= 0) ::close(watchFd_);
    watchFd_ = -1;
}

void KeyboardDirectory::rescan() {
    for (auto it = keyboards_.begin(); it != keyboards_.end();) {
        // A node that vanished, or was replaced by another device under the
        // same name while events were lost, is let go.
        struct stat now {};
        struct stat held {};
        bool same = ::stat(pathOf(it->first).c_str(), &now) == 0 &&
                    ::fstat(it->second->fd, &held) == 0 && now.st_dev == held.st_dev &&
                    now.st_ino == held.st_ino && now.st_rdev == held.st_rdev;
        std::string name = (it++)->first;
        if (!same) forget(name);
    }
    for (const auto& name : nodes()) tryOpen(name);
}

void KeyboardDirectory::tryOpen(const std::string& name) {
    if (keyboards_.contains(name)) return;
    int fd = opener_(pathOf(name));
    if (fd < 0) return;
    auto keyboard = std::make_unique<Keyboard>(Keyboard{name, fd, {}});
    Keyboard& joinedKeyboard = *keyboard;
    keyboards_.emplace(name, std::move(keyboard));
    if (listener_.joined) listener_.joined(joinedKeyboard);
}

void KeyboardDirectory::forget(const std::string& name) {
    auto it = keyboards_.find(name);
    if (it == keyboards_.end()) return;
    std::unique_ptr<Keyboard> keyboard = std::move(it->second);
    keyboards_.erase(it);
    if (listener_.leaving) listener_.leaving(*keyboard);
    ::close(keyboard->fd);
}

int KeyboardDirectory::read(Keyboard& keyboard) {
    KeyPressReader::Result result = keyboard.reader.readFrom(keyboard.fd);
    // Unplugged: the keyboard leaves without a word; the directory watch
    // sees its node go as well.
    if (result.gone) forget(std::string(keyboard.name));
    return result.presses;
}

KeyboardDirectory::Watch KeyboardDirectory::readChanges() {
    if (watchFd_ < 0) return Watch::failed;
    alignas(inotify_event) char buffer[4096];
    ssize_t n = ::read(watchFd_, buffer, sizeof(buffer));
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Watch::continues;
        unwatch();
        return Watch::failed;
    }
    bool lostTrack = false;
    bool directoryGone = false;
    for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) lostTrack = true;
        if (event->mask & (IN_DELETE_SELF | IN_IGNORED)) directoryGone = true;
        if (event->len == 0 || !isEventNode(event->name)) continue;
        std::string name(event->name);
        if (event->mask & (IN_DELETE | IN_MOVED_FROM)) forget(name);
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
            // A new node under a name still held means the old one is gone.
            forget(name);
            tryOpen(name);
        }
        if (event->mask & IN_ATTRIB) tryOpen(name);
    }
    if (lostTrack) rescan();
    if (directoryGone) {
        // Nothing more will arrive; open keyboards keep working until they
        // are unplugged.
        unwatch();
        return Watch::directoryGone;
    }
    return Watch::continues;
}

}  // namespace varnelo::platform
