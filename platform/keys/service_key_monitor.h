// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The key service backend: key presses counted by the system's key service
// (varnelo-keys), which reads the keyboards so that this process need not be
// able to, and tells it only that a key went down
// (key_service_protocol.h). Read on a GLib main context.
//
// If the service goes away (stopped, restarted, upgraded) or stops serving
// this user, the monitor says so once in the log and connects again every
// couple of seconds until it is served again; no presses are heard
// meanwhile.

#include <glib.h>

#include <chrono>
#include <string>

#include "platform/keys/fd_source.h"
#include "platform/keys/key_monitor.h"
#include "platform/keys/key_source.h"

namespace varnelo::platform {

// The service's socket: VARNELO_KEYS_SOCKET when set, else the system's.
// Thread: any.
std::string keyServiceSocket(const Environment& env);

enum class KeyServiceAnswer {
    absent,   // nothing listens there, or it did not answer in time
    refused,  // it answered, and does not serve this process's user now
    serving,  // it serves this process's user
};

// Connects to the service at `path`, waits at most `limit` for what it says
// of this process, and hangs up. `said`, when given, gets a refusal's text.
// Thread: any. Real-time safe: no. Blocks for up to `limit`.
KeyServiceAnswer askKeyService(const std::string& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(2),
                               std::string* said = nullptr);

class ServiceKeyMonitor final : public KeyMonitor {
  public:
    // `context`: where the connection is read (the default main context
    // when null). `retryEvery`: how long it waits between attempts to
    // connect again once the service is gone.
    ServiceKeyMonitor(GMainContext* context, std::string path,
                      std::chrono::milliseconds retryEvery = std::chrono::seconds(2));
    ~ServiceKeyMonitor() override;

    // Connects; fails, with a log line, when nothing listens at the path.
    // The service's answer arrives later: a refusal is treated as the
    // service going away.
    bool start(Handler handler) override;
    void stop() override;
    std::string_view source() const override { return "service"; }

    // Whether the service serves this process now.
    // Thread: the context's thread.
    bool served() const { return state_ == State::served; }

  private:
    enum class State { stopped, waitingForAnswer, served, away };

    int connectNow();  // 0, or the errno of the failure
    void onReadable();
    void refused(const std::string& why);
    void lost(const std::string& why);
    void disconnect();
    void deliver(int presses);
    static gboolean onRetry(gpointer data);

    GMainContext* context_;
    std::string path_;
    std::chrono::milliseconds retryEvery_;
    Handler handler_;
    State state_ = State::stopped;
    unsigned generation_ = 0;  // changes at every start and stop
    int fd_ = -1;
    FdSource watch_;
    GSource* retry_ = nullptr;
    std::string refusal_;     // a refusal's text, as it arrives
    bool saidAway_ = false;   // the current absence is in the log already
    bool wasServed_ = false;  // served before: a new answer is a return
};

}  // namespace varnelo::platform
