// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A status item's properties as last published, answered on GDBus's worker
// thread. A panel reads every property after each signal the item sends
// (xfce4-panel, KDE Plasma and waybar call GetAll for every NewIcon), many
// times a second while the user types; answered here, such a read costs
// the main loop nothing and the worker no second wake-up for the reply.
//
// Get and GetAll of the one interface at the one path are answered from the
// last set(); every other message, and every read before the first set(),
// goes on to GDBus's own dispatch (the object's vtable on the main thread),
// which answers the same properties and the errors.
//
// A peer's first read after the item registers with a watcher goes that
// way too, and is answered as quickly as any other program's item would
// answer it. GNOME Shell's AppIndicator extension reads every property of
// an item it has just been told of while its watch on the item's name
// looks up the owner; when the properties arrive first, the owner's
// arrival resets two of them and the extension drops the item a second
// later. Only the reads that follow, the many while the user types, are
// answered here.
//
// Thread: set(), serve(), stop(), met() and forgetPeers() on the owner's
// thread; the answers on the bus worker.

#include <gio/gio.h>

#include <memory>
#include <string>

namespace varnelo::platform::tray::detail {

class PropertyReads {
  public:
    PropertyReads(std::string path, std::string interface);
    ~PropertyReads();
    PropertyReads(const PropertyReads&) = delete;
    PropertyReads& operator=(const PropertyReads&) = delete;

    // What reads answer from now on: an a{sv} of every property (taken,
    // floating or not).
    void set(GVariant* properties);

    // Answers the reads that come in on `connection` until stop(), which
    // is to be called once the connection is closed (a read that came in
    // before may still be answered, from the last set()).
    void serve(GDBusConnection* connection);
    void stop();

    // A read from `sender` was answered by GDBus's dispatch: its later
    // reads may be answered here. forgetPeers() sends every peer's next
    // read there again (for a new registration with a watcher).
    void met(const char* sender);
    void forgetPeers();

  private:
    struct Shared;
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message,
                                gboolean incoming, gpointer shared);

    std::shared_ptr<Shared> shared_;
    GDBusConnection* connection_ = nullptr;  // while serving; not owned
    guint filter_ = 0;
};

}  // namespace varnelo::platform::tray::detail
