// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One status item as the session bus sees it: a StatusNotifierItem on a
// D-Bus connection of its own (so each item owns its own name and its own
// "/StatusNotifierItem"), registered with every watcher that appears, with
// its menu served by libdbusmenu-glib on the shared session connection and
// relayed under the item's name at "/MenuBar" (menu_relay.h).
//
// What it shows of the title, and when, is the TitlePublisher's to say;
// which panel hosts it and in which colours is the HostProbe's. Property
// reads answer with what was last published, never with a title that is
// still waiting for its grid point.
//
// Thread: main thread only; pictures are drawn there too, at most once
// per grid point. Property reads are answered on GDBus's worker from what
// the main thread last published (property_reads.h).

#include <libdbusmenu-glib/server.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray/detail/dbus_menu.h"
#include "platform/tray/detail/host_probe.h"
#include "platform/tray/detail/menu_relay.h"
#include "platform/tray/detail/property_reads.h"
#include "platform/tray/detail/tray_context.h"
#include "platform/tray/title_icon.h"
#include "platform/tray/title_placement.h"
#include "platform/tray/title_publisher.h"
#include "platform/tray/tray.h"

namespace varnelo::platform::tray::detail {

struct StatusItemTables;

class DbusStatusItem final : public StatusItem,
                             public StatusBarButton,
                             private TitlePublisher::Sink {
  public:
    explicit DbusStatusItem(std::shared_ptr<TrayContext> context);
    ~DbusStatusItem() override;

    DbusStatusItem(const DbusStatusItem&) = delete;
    DbusStatusItem& operator=(const DbusStatusItem&) = delete;

    StatusBarButton* button() override { return this; }
    std::shared_ptr<Menu> menu() const override { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu) override;

    std::optional<SymbolImage> image() const override { return image_; }
    void setImage(std::optional<SymbolImage> image) override;
    std::optional<std::string> title() const override { return title_; }
    void setTitle(std::optional<std::string> title) override;

    // Absent while the item is not on a bus.
    const std::optional<std::string>& busName() const { return busName_; }

    // Takes the item off the bus: its name, objects, menu server and own
    // connection go. comeBackSoon() then publishes it again a moment later,
    // and keeps trying every few seconds until a bus is there.
    void leaveBus();
    void comeBackSoon();

  private:
    friend struct StatusItemTables;

    static void onConnectionClosed(GDBusConnection* connection, gboolean remotePeerVanished,
                                   GError* error, gpointer self);
    static gboolean retryPublish(gpointer self);
    static gboolean onNoHostForLong(gpointer self);
    void publish();
    void emitSignal(const char* name, GVariant* parameters);

    // TitlePublisher::Sink
    void labelChanged() override;
    void iconChanged() override;
    void toolTipChanged() override;
    void shown() override;

    // The host or its colours changed.
    void hostChanged();
    void watcherGone();
    void watcherHere();
    // Draws the named icon anew in the current foreground.
    void drawNamedIcon();
    // Whether what the icon shows changed; takes the new one.
    bool updateIcon();
    void refreshIcon();
    // What a panel reads from now on, then the signals that tell it so.
    struct Changes {
        bool toolTip = false;
        bool label = false;
        bool icon = false;
    };
    void announce(Changes changes);
    GVariant* iconPixmapVariant() const;

    std::shared_ptr<TrayContext> context_;
    int number_;
    std::optional<std::string> busName_;
    GObjectPtr<GDBusConnection> connection_;  // the item's own connection
    gulong closedHandler_ = 0;
    guint comeBack_ = 0;    // the timeout that publishes the item again
    bool wasLost_ = false;  // whether the next publish is a recovery
    guint itemRegistration_ = 0;
    guint watcherWatch_ = 0;
    guint noHostTimer_ = 0;  // running while no watcher is on the bus
    GObjectPtr<DbusmenuServer> menuServer_;
    GObjectPtr<DbusmenuMenuitem> emptyRoot_;  // served while there is no menu
    MenuRelay relay_;
    PropertyReads reads_;
    Changes told_;  // by the publisher, for its next shown()

    std::shared_ptr<DbusMenu> menu_;
    std::optional<SymbolImage> image_;
    std::optional<std::string> title_;  // as last set
    std::string iconName_;              // what the panel is told
    std::string iconThemePath_;
    std::vector<Pixmap> iconPixmaps_;  // what the panel is told

    // The named icon: its file, its name and its pictures at every size.
    std::optional<IconLocation> namedIconFile_;
    bool namedIconIsSymbolic_ = false;
    std::string namedIconName_;
    std::vector<Pixmap> namedIconPixmaps_;
    // The title last drawn, so an unchanged picture is not drawn again.
    std::string drawnTitle_;
    Rgb drawnForeground_;
    std::vector<Pixmap> drawnTitlePixmaps_;

    Rgb foreground_;
    const std::optional<TitlePlacement> override_;  // VARNELO_TRAY_TITLE
    TitlePublisher publisher_;
    HostProbe probe_;
    std::string hostSaid_;  // what the log last said of the host
};

}  // namespace varnelo::platform::tray::detail
