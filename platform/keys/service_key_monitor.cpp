// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/service_key_monitor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/core/log.h"
#include "platform/keys/key_service_protocol.h"

namespace varnelo::platform {
namespace {

using namespace keyservice;

// A refusal is one short line; anything longer is cut here.
constexpr std::size_t kLongestRefusal = 512;

// A socket connected to `path`, or -1 with errno set.
int connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// "2 s", "500 ms".
std::string spoken(std::chrono::milliseconds span) {
    return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s"
                                    : std::to_string(span.count()) + " ms";
}

// The service's own words, without its name in front.
std::string refusalText(std::string said) {
    if (said.starts_with(kRefusedPrefix)) said.erase(0, kRefusedPrefix.size());
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return said.empty() ? "it gave no reason" : said;
}

}  // namespace

std::string keyServiceSocket(const Environment& env) {
    return isSet(env, kSocketVariable) ? std::string(env(kSocketVariable))
                                       : std::string(kDefaultSocketPath);
}

KeyServiceAnswer askKeyService(const std::string& path, std::chrono::milliseconds limit,
                               std::string* said) {
    int fd = connectTo(path);
    if (fd < 0) return KeyServiceAnswer::absent;
    // A service that systemd starts for this very connection takes a moment
    // to answer; one that never does is as good as none.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    KeyServiceAnswer answer = KeyServiceAnswer::absent;
    std::string text;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        char bytes[256];
        ssize_t n = ::recv(fd, bytes, sizeof(bytes), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // Hung up: a refusal is complete, anything else said nothing.
            if (!text.empty()) answer = KeyServiceAnswer::refused;
            break;
        }
        if (text.empty() && static_cast<unsigned char>(bytes[0]) == kServedByte) {
            answer = KeyServiceAnswer::serving;
            break;
        }
        text.append(bytes, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos || text.size() >= kLongestRefusal) {
            answer = KeyServiceAnswer::refused;
            break;
        }
    }
    ::close(fd);
    if (answer == KeyServiceAnswer::refused && said) *said = refusalText(text);
    return answer;
}

ServiceKeyMonitor::ServiceKeyMonitor(GMainContext* context, std::string path,
                                     std::chrono::milliseconds retryEvery)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      path_(std::move(path)),
      retryEvery_(retryEvery) {}

ServiceKeyMonitor::~ServiceKeyMonitor() {
    stop();
    g_main_context_unref(context_);
}

bool ServiceKeyMonitor::start(Handler handler) {
    stop();
    if (int error = connectNow(); error != 0) {
        logLine("Key monitor (service): cannot reach the key service at " + path_ + " (" +
                std::strerror(error) + ")");
        return false;
    }
    handler_ = std::move(handler);
    ++generation_;
    saidAway_ = false;
    wasServed_ = false;
    return true;
}

void ServiceKeyMonitor::stop() {
    if (state_ == State::stopped) return;
    ++generation_;
    disconnect();
    if (retry_) {
        g_source_destroy(retry_);
        g_source_unref(retry_);
        retry_ = nullptr;
    }
    handler_ = nullptr;
    state_ = State::stopped;
}

int ServiceKeyMonitor::connectNow() {
    fd_ = connectTo(path_);
    if (fd_ < 0) return errno;
    state_ = State::waitingForAnswer;
    refusal_.clear();
    watch_ = FdSource(context_, fd_, [this] { onReadable(); });
    return 0;
}

void ServiceKeyMonitor::disconnect() {
    watch_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void ServiceKeyMonitor::onReadable() {
    unsigned char bytes[512];
    ssize_t n = ::recv(fd_, bytes, sizeof(bytes), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        if (state_ == State::waitingForAnswer && !refusal_.empty()) {
            refused(refusal_);
        } else {
            lost(n == 0 ? "it went away"
                        : std::string("it went away (") + std::strerror(errno) + ")");
        }
        return;
    }
    std::size_t at = 0;
    if (state_ == State::waitingForAnswer) {
        if (refusal_.empty() && bytes[0] == kServedByte) {
            state_ = State::served;
            logLine(std::string("Key monitor (service): ") +
                    (wasServed_ ? "the key service is back; key presses are heard again"
                                : "counting key presses through the key service at " + path_));
            wasServed_ = true;
            saidAway_ = false;
            at = 1;
        } else {
            refusal_.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
            if (refusal_.find('\n') != std::string::npos || refusal_.size() >= kLongestRefusal) {
                refused(refusal_);
            }
            return;
        }
    }
    // Every byte is a count of presses (the service sends a 1 for each).
    int presses = 0;
    for (auto i = static_cast<ssize_t>(at); i < n; ++i) presses += bytes[i];
    deliver(presses);
}

void ServiceKeyMonitor::refused(const std::string& why) {
    lost("it does not serve this user now: " + refusalText(why));
}

void ServiceKeyMonitor::lost(const std::string& why) {
    disconnect();
    state_ = State::away;
    if (!saidAway_) {
        saidAway_ = true;
        logLine("Key monitor (service): no key presses from the key service at " + path_ + ", " +
                why + "; trying again every " + spoken(retryEvery_));
    }
    if (!retry_) {
        retry_ = g_timeout_source_new(static_cast<guint>(retryEvery_.count()));
        g_source_set_callback(retry_, &ServiceKeyMonitor::onRetry, this, nullptr);
        g_source_attach(retry_, context_);
    }
}

gboolean ServiceKeyMonitor::onRetry(gpointer data) {
    auto* self = static_cast<ServiceKeyMonitor*>(data);
    if (self->connectNow() != 0) return G_SOURCE_CONTINUE;
    g_source_unref(self->retry_);
    self->retry_ = nullptr;
    return G_SOURCE_REMOVE;
}

void ServiceKeyMonitor::deliver(int presses) {
    if (presses <= 0 || !handler_) return;
    // The handler may stop or restart this monitor; a copy keeps the
    // callable alive and the generation tells when to give up.
    Handler handler = handler_;
    unsigned generation = generation_;
    for (int i = 0; i < presses && generation == generation_; ++i) handler();
}

}  // namespace varnelo::platform
