// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the key service's tests share: a client of the service's socket, a
// keyboard the test types on (a pipe of kernel input records), and a
// logind the test switches sessions on.

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/keys/key_service.h"
#include "service/keys/seat.h"
#include "tests/platform/keys/input_events.h"

namespace varnelo::test {

// How long a test waits for something the service does at once; only a
// fault makes it run out.
inline constexpr auto kPatience = std::chrono::seconds(10);

// A seat whose active session the test chooses, waking the service as
// logind's monitor would.
class FakeLogind final : public keys::Seat {
  public:
    explicit FakeLogind(std::optional<uid_t> active) : active_(encode(active)) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            read_ = fds[0];
            write_ = fds[1];
        }
    }
    ~FakeLogind() override {
        ::close(read_);
        ::close(write_);
    }

    // Makes `uid`'s session the active one (none: no session is active).
    // Thread: the test's.
    void activate(std::optional<uid_t> uid) {
        active_.store(encode(uid));
        char wake = 'x';
        (void)!::write(write_, &wake, 1);
    }

    std::optional<uid_t> activeUser() override {
        long long active = active_.load();
        if (active < 0) return std::nullopt;
        return static_cast<uid_t>(active);
    }
    int changesFd() override { return read_; }
    int pollTimeoutMs() override { return -1; }
    void takeChanges() override {
        char drained[64];
        while (::read(read_, drained, sizeof(drained)) > 0) {
        }
    }
    const std::string& name() const override { return name_; }

  private:
    static long long encode(std::optional<uid_t> uid) { return uid ? *uid : -1; }

    std::atomic<long long> active_;  // written by the test, read by the service
    int read_ = -1;
    int write_ = -1;
    std::string name_ = "seat0";
};

// A keyboard node the test types on. Each open of it is a new pipe, whose
// read end the opener hands over: like a device's descriptor, it delivers
// only what is typed while it is open, and the test can tell whether it is.
class FakeKeyboard {
  public:
    ~FakeKeyboard() {
        std::lock_guard lock(mutex_);
        if (writeEnd_ >= 0) ::close(writeEnd_);
    }

    // The opener's part: a fresh descriptor, now the reader's.
    // Thread: the service's.
    int open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
        std::lock_guard lock(mutex_);
        if (writeEnd_ >= 0) ::close(writeEnd_);
        writeEnd_ = fds[1];
        return fds[0];
    }

    // Sends the records to whoever has the keyboard open; to nobody while
    // nobody has.
    void send(const std::vector<input_event>& events) const {
        std::lock_guard lock(mutex_);
        if (writeEnd_ < 0) return;
        (void)!::write(writeEnd_, events.data(), events.size() * sizeof(input_event));
    }

    // Presses and releases `count` letter keys, each a whole frame.
    void type(int count) const {
        std::vector<input_event> events;
        for (int i = 0; i < count; ++i) {
            events.insert(events.end(), {ev(EV_KEY, KEY_A, 1), ev(EV_SYN, SYN_REPORT, 0),
                                         ev(EV_KEY, KEY_A, 0), ev(EV_SYN, SYN_REPORT, 0)});
        }
        send(events);
    }

    // Whether the latest open is still held (a report, which counts for
    // nothing, gets through). Needs SIGPIPE ignored.
    bool heldOpen() const {
        std::lock_guard lock(mutex_);
        input_event report = ev(EV_SYN, SYN_REPORT, 0);
        return writeEnd_ >= 0 && ::write(writeEnd_, &report, sizeof(report)) == sizeof(report);
    }

  private:
    mutable std::mutex mutex_;
    int writeEnd_ = -1;
};

// A listening socket at `path`, as systemd's would be.
inline int listenAt(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One client of the service, reading what it sends.
class ServiceClient {
  public:
    // Connects to `path`; as `uid` (the effective user of this thread alone,
    // while connecting: the service judges the user that connected) when
    // given, which takes root.
    explicit ServiceClient(const std::string& path, std::optional<uid_t> uid = std::nullopt) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // The raw call changes this thread's credentials only (glibc's
        // setresuid would change every thread's, the service's too).
        if (uid) ::syscall(SYS_setresuid, -1, *uid, -1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (uid) ::syscall(SYS_setresuid, -1, 0, -1);
    }
    ~ServiceClient() { close(); }
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Reads until `done()` holds or the service hangs up; false after
    // kPatience without it.
    template <class Done>
    bool readUntil(Done&& done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (ended_) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            unsigned char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN) continue;
                ended_ = true;
                return done();
            }
            received_.insert(received_.end(), buffer, buffer + n);
        }
        return true;
    }

    // What the service said of this client: "" once it is served, else the
    // line it refused it with (or "(nothing)" when it said nothing).
    std::string verdict() {
        readUntil([&] { return !received_.empty(); });
        if (received_.empty()) return "(nothing)";
        if (received_[0] == keys::kServedByte) return "";
        readUntil([&] { return false; });  // a refused client is hung up on
        return std::string(received_.begin(), received_.end());
    }

    // Waits until `total` presses have arrived since the verdict.
    bool waitForPresses(std::size_t total) {
        return readUntil([&] { return presses() >= total; });
    }

    // The bytes after the verdict, each of which must be one press.
    std::size_t presses() const { return received_.empty() ? 0 : received_.size() - 1; }
    bool onlyPressBytes() const {
        for (std::size_t i = 1; i < received_.size(); ++i) {
            if (received_[i] != keys::kPressByte) return false;
        }
        return true;
    }

    // Whether the service has hung up on this client (without reading it).
    bool hungUp() const {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP);
    }

    // Whether something has arrived that was not read yet.
    bool somethingWaiting() const {
        unsigned char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
    }

    bool ended() const { return ended_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    std::vector<unsigned char> received_;
};

}  // namespace varnelo::test
