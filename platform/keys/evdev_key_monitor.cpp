#include "platform/keys/evdev_key_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/log.h"
#include "platform/keys/fd_source.h"
#include "platform/keys/key_press_reader.h"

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

struct EvdevKeyMonitor::Device {
    std::string name;
    int fd;
    FdSource watch;
    KeyPressReader reader;

    ~Device() {
        watch.reset();
        ::close(fd);
    }
};

EvdevKeyMonitor::EvdevKeyMonitor(GMainContext* context, std::string directory,
                                 KeyboardOpener opener)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      directory_(std::move(directory)),
      opener_(std::move(opener)) {}

EvdevKeyMonitor::~EvdevKeyMonitor() {
    stop();
    g_main_context_unref(context_);
}

bool EvdevKeyMonitor::start(Handler handler) {
    stop();
    handler_ = std::move(handler);
    started_ = true;
    ++generation_;
    // Watch first, then look: a keyboard that appears in between is seen
    // by the watch (tryOpen keeps one descriptor per node).
    int watchError = watchDirectory();
    rescan();
    if (watchError != 0) {
        bool none = devices_.empty();
        logLine("Key monitor (evdev): cannot watch " + directory_ + " for keyboards (" +
                std::strerror(watchError) + ")" +
                (none ? "; no keyboard can be read" : "; new keyboards will not be noticed"));
        if (none) {
            stop();
            return false;
        }
    }
    return true;
}

void EvdevKeyMonitor::stop() {
    if (!started_) return;
    started_ = false;
    ++generation_;
    unwatchDirectory();
    devices_.clear();
    handler_ = nullptr;
}

int EvdevKeyMonitor::watchDirectory() {
    inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd_ < 0) return errno;
    // IN_ATTRIB: a fresh node is often created root-only and opened up to
    // the input group a moment later.
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB |
                    IN_DELETE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(inotifyFd_, directory_.c_str(), mask) < 0) {
        int error = errno;
        ::close(inotifyFd_);
        inotifyFd_ = -1;
        return error;
    }
    inotifySource_ = FdSource(context_, inotifyFd_, [this] { onDirectoryChanged(); });
    return 0;
}

void EvdevKeyMonitor::unwatchDirectory() {
    inotifySource_.reset();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    inotifyFd_ = -1;
}

void EvdevKeyMonitor::rescan() {
    std::vector<std::string> present = eventNodes(directory_);
    for (auto it = devices_.begin(); it != devices_.end();) {
        // A node that vanished, or was replaced by another device under the
        // same name while events were lost, is let go.
        struct stat now {};
        struct stat held {};
        std::string path = directory_ + "/" + it->first;
        bool same = ::stat(path.c_str(), &now) == 0 && ::fstat(it->second->fd, &held) == 0 &&
                    now.st_dev == held.st_dev && now.st_ino == held.st_ino &&
                    now.st_rdev == held.st_rdev;
        it = same ? std::next(it) : devices_.erase(it);
    }
    for (const auto& name : present) tryOpen(name);
}

void EvdevKeyMonitor::tryOpen(const std::string& name) {
    if (devices_.contains(name)) return;
    int fd = opener_(directory_ + "/" + name);
    if (fd < 0) return;
    std::unique_ptr<Device> device(new Device{name, fd, {}, {}});
    Device* held = device.get();
    device->watch = FdSource(context_, fd, [this, held] { onDeviceReadable(*held); });
    devices_.emplace(name, std::move(device));
}

void EvdevKeyMonitor::forget(const std::string& name) {
    devices_.erase(name);
}

void EvdevKeyMonitor::deliver(int presses) {
    if (presses <= 0 || !handler_) return;
    // The handler may stop or restart this monitor; a copy keeps the
    // callable alive and the generation tells when to give up.
    Handler handler = handler_;
    unsigned generation = generation_;
    for (int i = 0; i < presses && generation == generation_; ++i) handler();
}

void EvdevKeyMonitor::onDeviceReadable(Device& device) {
    KeyPressReader::Result result = device.reader.readFrom(device.fd);
    if (result.gone) {
        // Unplugged: drop it without a word; the directory watch sees the
        // node go as well.
        forget(device.name);  // destroys the device and its watch
    }
    deliver(result.presses);
}

void EvdevKeyMonitor::onDirectoryChanged() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n = ::read(inotifyFd_, buffer, sizeof(buffer));
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        unwatchDirectory();
        return;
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
        logLine("Key monitor (evdev): " + directory_ +
                " went away; new keyboards will not be noticed");
        unwatchDirectory();
    }
}

}  // namespace varnelo::platform
