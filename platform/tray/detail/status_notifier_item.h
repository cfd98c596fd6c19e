#pragma once
// One status item: a StatusNotifierItem on a D-Bus connection of its own
// (so each item owns its own name and its own "/StatusNotifierItem"), with
// its menu served by libdbusmenu-glib on the shared session connection and
// relayed under the item's name at "/MenuBar".
//
// The title reaches the bus on a 50 ms grid (publish_grid.h), once per
// change: as the label (XAyatanaLabel) on panels that draw labels, drawn
// into the icon (IconPixmap) on the others, and always in the tooltip.
// Property reads answer with what was last published, never with a
// title that is still waiting for its grid point.
//
// Thread: main thread only; pictures are drawn there too, at most once
// per grid point.

#include <libdbusmenu-glib/server.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray/detail/dbus_menu.h"
#include "platform/tray/detail/tray_context.h"
#include "platform/tray/title_icon.h"
#include "platform/tray/title_placement.h"
#include "platform/tray/tray.h"

namespace varnelo::platform::tray::detail {

struct StatusItemTables;

class DbusStatusItem final : public StatusItem, public StatusBarButton {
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

    // Where the title goes now: the user's VARNELO_TRAY_TITLE, else what
    // the watcher's host is known for (the icon until it is known).
    TitlePlacement placement() const { return override_.value_or(hostPlacement_); }

  private:
    friend struct StatusItemTables;

    static void onConnectionClosed(GDBusConnection* connection, gboolean remotePeerVanished,
                                   GError* error, gpointer self);
    static gboolean retryPublish(gpointer self);
    void publish();
    void emitSignal(const char* name, GVariant* parameters);

    // Title on the bus.
    void schedulePublication();
    void publishTitle();
    void announceToolTip();
    void refreshIcon();
    void lookUpHost(const char* watcherOwner);
    void setHostPlacement(TitlePlacement placement);
    void readColourScheme();
    void setForeground(Rgb foreground);
    GVariant* iconPixmapVariant() const;

    std::shared_ptr<TrayContext> context_;
    int number_;
    std::optional<std::string> busName_;
    GObjectPtr<GDBusConnection> connection_;  // the item's own connection
    gulong closedHandler_ = 0;
    guint comeBack_ = 0;    // the timeout that publishes the item again
    bool wasLost_ = false;  // whether the next publish is a recovery
    guint itemRegistration_ = 0;
    guint menuRelayRegistration_ = 0;
    guint menuSignalRelay_ = 0;
    guint watcherWatch_ = 0;
    std::string sharedBusName_;   // the unique name of the shared connection
    std::string sharedMenuPath_;  // where libdbusmenu-glib serves this menu
    GObjectPtr<DbusmenuServer> menuServer_;
    GObjectPtr<DbusmenuMenuitem> emptyRoot_;  // served while there is no menu
    // Whether a relayed call has reached the menu server yet.
    std::shared_ptr<bool> menuServed_ = std::make_shared<bool>(false);

    std::shared_ptr<DbusMenu> menu_;
    std::optional<SymbolImage> image_;
    std::optional<std::string> title_;  // as last set
    std::string shownTitle_;            // as last published
    std::string iconName_;              // what the panel is told
    std::string iconThemePath_;
    std::vector<Pixmap> iconPixmaps_;  // what the panel is told

    // The named icon: its name and its pictures at every size.
    std::string namedIconName_;
    std::vector<Pixmap> namedIconPixmaps_;
    // The title last drawn, so an unchanged picture is not drawn again.
    std::string drawnTitle_;
    Rgb drawnForeground_;
    std::vector<Pixmap> drawnTitlePixmaps_;

    Rgb foreground_;
    std::optional<TitlePlacement> override_;
    TitlePlacement hostPlacement_ = TitlePlacement::icon;
    guint publishSource_ = 0;
    // The tooltip's own announcements (see announceToolTip).
    guint toolTipSource_ = 0;
    std::int64_t toolTipSlot_ = -1;  // the slot of the last NewToolTip
    std::string announcedToolTip_;   // what the last NewToolTip carried
    GObjectPtr<GCancellable> hostLookup_;
    GObjectPtr<GCancellable> colourSchemeLookup_;
};

}  // namespace varnelo::platform::tray::detail
