// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A descriptor watched on a GLib main context, for the key monitors that read
// plain descriptors (keyboard devices, their directory, the key service's
// socket): the callback runs on the context's thread each time the
// descriptor is readable, has hung up or failed. The watch ends when the
// object is reset or destroyed, which may happen from inside the callback.

#include <glib.h>

#include <functional>

namespace varnelo::platform {

class FdSource {
  public:
    using Callback = std::function<void()>;

    FdSource() = default;
    // Watches `fd` (not owned) on `context` until reset.
    // Thread: any; the callback runs on the context's thread.
    FdSource(GMainContext* context, int fd, Callback onReady);
    ~FdSource() { reset(); }

    FdSource(FdSource&& other) noexcept : source_(other.source_) { other.source_ = nullptr; }
    FdSource& operator=(FdSource&& other) noexcept;
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    // Ends the watch; the callback is not called again. The callable itself
    // lives until a callback running now has returned.
    // Thread: the context's thread. Real-time safe: no.
    void reset();

    explicit operator bool() const { return source_ != nullptr; }

  private:
    GSource* source_ = nullptr;
};

}  // namespace varnelo::platform
