// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The status item component ("MenubarExtraView"): one item in the panel's
// status area with a symbol image, a title and a drop-down menu whose
// entries are the component's children. The component's own view is never
// shown; it keeps the status item and the menu in step with what the host
// gives it.
//
// Thread: main only, every call (the host and the tray both live there).

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "host/component_manager.h"
#include "host/component_view.h"
#include "platform/tray/tray.h"

namespace varnelo::menubar {

class MenuBarExtraView final : public host::ComponentView {
  public:
    // Puts an empty status item into the panel at once, without image or
    // title, with an empty menu. The first form draws into the process's
    // tray (tray_platform.h).
    MenuBarExtraView();
    explicit MenuBarExtraView(std::shared_ptr<platform::tray::TrayPlatform> platform);
    ~MenuBarExtraView() override;

    // Symbol name of the button's image (property "icon"); may be absent.
    std::optional<std::string> icon;
    // Text of the button (property "title"); may be absent.
    std::optional<std::string> title;

    // Made with the component and never replaced.
    const std::shared_ptr<platform::tray::StatusItem>& statusBarItem() const {
        return statusBarItem_;
    }
    const std::shared_ptr<platform::tray::Menu>& rootMenu() const { return rootMenu_; }

    // Gives the button the symbol `symbolName` as a template image, drawn in
    // the panel's colours; an absent or unknown name leaves it without one.
    // Nothing happens when the status item has no button.
    void updateIcon(const std::optional<std::string>& symbolName);

    // Applies "icon", then "title", when `changed` names them.
    void propsDidChange(const std::set<std::string>& changed) override;
    // Records the child, then puts its entry (if it is one) into the menu.
    void insertChild(host::ComponentView& child, std::size_t index) override;
    // Tells the menu that every entry's item may have changed. The host's
    // default is not run: the children's views go nowhere.
    void childrenDidChange() override;
    // Forgets the child, then takes its entry out of the menu.
    void removeChild(host::ComponentView& child) override;

  private:
    std::shared_ptr<platform::tray::TrayPlatform> platform_;
    std::shared_ptr<platform::tray::StatusItem> statusBarItem_;
    std::shared_ptr<platform::tray::Menu> rootMenu_;
};

class MenubarExtraViewManager final : public host::ComponentManager {
  public:
    MenubarExtraViewManager();
    // Thread: main.
    std::shared_ptr<host::ComponentView> view() override;
};

}  // namespace varnelo::menubar
