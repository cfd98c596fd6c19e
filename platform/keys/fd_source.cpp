// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/keys/fd_source.h"

#include <glib-unix.h>

#include <utility>

namespace varnelo::platform {
namespace {

gboolean onReady(gint, GIOCondition, gpointer data) {
    (*static_cast<FdSource::Callback*>(data))();
    return G_SOURCE_CONTINUE;
}

}  // namespace

FdSource::FdSource(GMainContext* context, int fd, Callback callback) {
    source_ = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    // GLib holds the callback's data for as long as a dispatch of it runs, so
    // a callback that resets its own watch still returns into a live object.
    g_source_set_callback(source_, G_SOURCE_FUNC(&onReady), new Callback(std::move(callback)),
                          [](gpointer data) { delete static_cast<Callback*>(data); });
    g_source_attach(source_, context);
}

FdSource& FdSource::operator=(FdSource&& other) noexcept {
    if (this != &other) {
        reset();
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

void FdSource::reset() {
    if (!source_) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
}

}  // namespace varnelo::platform
