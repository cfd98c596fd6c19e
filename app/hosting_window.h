#pragma once
// The window object that holds the root view. It is never shown and needs
// no X window: the application's visible UI is the tray item that the
// script's components build.

#include <memory>
#include <string>

#include "host/script_host.h"

namespace varnelo::app {

using host::Rect;

// Holds the root view, as a view controller holds its view.
class ViewController {
  public:
    // Thread: main.
    void setView(std::shared_ptr<host::RootView> view) { view_ = std::move(view); }
    host::RootView* view() const { return view_.get(); }

  private:
    std::shared_ptr<host::RootView> view_;
};

class HostingWindow {
  public:
    static constexpr unsigned kStyleBorderless = 0;
    static constexpr unsigned kBackingBuffered = 2;

    // Thread: main.
    HostingWindow(Rect contentRect, unsigned styleMask, unsigned backing, bool defer)
        : contentRect_(contentRect), styleMask_(styleMask), backing_(backing), defer_(defer) {}

    void setTitle(std::string title) { title_ = std::move(title); }
    void setContentViewController(std::shared_ptr<ViewController> controller) {
        contentViewController_ = std::move(controller);
    }
    // Takes the window off screen; it never comes on.
    void orderOut() { visible_ = false; }

    const std::string& title() const { return title_; }
    const Rect& contentRect() const { return contentRect_; }
    unsigned styleMask() const { return styleMask_; }
    unsigned backing() const { return backing_; }
    bool defers() const { return defer_; }
    bool isVisible() const { return visible_; }
    ViewController* contentViewController() const { return contentViewController_.get(); }

  private:
    Rect contentRect_;
    unsigned styleMask_;
    unsigned backing_;
    bool defer_;
    std::string title_;
    bool visible_ = false;
    std::shared_ptr<ViewController> contentViewController_;
};

}  // namespace varnelo::app
