// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// When the status item tells the desktop about a new title, and where the
// title shows: a policy of its own, run on a timed executor and nothing
// else, so that it can be tested on a manual clock without a bus.
//
// The title reaches the desktop on a 50 ms grid (publish_grid.h), once per
// change: whoever listens learns the visualizer's frames and nothing finer,
// such as when each key went down. It shows as the label on panels that
// draw labels, drawn into the icon on the others (TitlePlacement), and in
// the tooltip, which is announced at most once a second: only whoever holds
// the pointer over the item reads it, and a host fetches every property,
// icons included, for each announcement.
//
// A visualizer is shown in the label with its blank bars as the lowest bar
// (U+2581, which the visualizer itself never uses): in a panel's
// proportional font a space is narrower than a bar, so the label, and
// every indicator beside it, would shift as the bars move, and at rest a
// blank label would leave a gap beside the icon.
//
// Thread: the executor's only. Real-time safe: no.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/executor.h"
#include "platform/tray/title_placement.h"

namespace varnelo::platform::tray {

class TitlePublisher {
  public:
    // Told of each change of what the item shows, when the desktop is to
    // learn of it; it reads the new state from the publisher.
    class Sink {
      public:
        virtual ~Sink() = default;
        // label() and labelGuide() changed.
        virtual void labelChanged() = 0;
        // What the icon shows may have changed: iconShowsTitle() or, while
        // it shows the title, title().
        virtual void iconChanged() = 0;
        // toolTipText() changed since the last announcement.
        virtual void toolTipChanged() = 0;
        // The end of one publication, placement change or delayed tooltip
        // announcement: the changes told since belong together, and what
        // the publisher shows may differ even when none was told (the
        // tooltip's text between two announcements).
        virtual void shown() = 0;
    };

    // Nothing published yet: an empty title, placed as `placement` says.
    TitlePublisher(TimedExecutor& executor, Sink& sink,
                   TitlePlacement placement = TitlePlacement::icon);
    ~TitlePublisher();
    TitlePublisher(const TitlePublisher&) = delete;
    TitlePublisher& operator=(const TitlePublisher&) = delete;

    // The title as the script gives it; absent shows nothing. Published at
    // the next grid point strictly after now, unless it is what is shown.
    void setTitle(std::optional<std::string> title);

    // Where the title goes; a change is published at once (it says nothing
    // about the typing).
    void setPlacement(TitlePlacement placement);
    TitlePlacement placement() const { return placement_; }

    // What is published: the title, "" when absent.
    const std::string& title() const { return shown_; }
    // The label: the title (a visualizer with its blank bars drawn as the
    // lowest one) where the placement puts it in the label, else "".
    std::string label() const;
    // The widest label this title's kind can take, for panels that keep
    // the label's room (XAyatanaLabelGuide): full bars for a visualizer.
    std::string labelGuide() const;
    // Whether the icon shows the drawn title rather than the named icon:
    // where the placement puts it in the icon and it shows something.
    bool iconShowsTitle() const;
    // The tooltip's text under the program's name: the visualizer or other
    // title as the label shows it, "" while it shows nothing.
    std::string toolTipText() const;

  private:
    void publish();
    void announceToolTip();

    TimedExecutor& executor_;
    Sink& sink_;
    TitlePlacement placement_;
    std::string wanted_;  // as last set
    std::string shown_;   // as last published
    std::uint64_t publishTask_ = 0;
    std::uint64_t toolTipTask_ = 0;
    std::int64_t toolTipSlot_ = -1;  // the slot of the last announcement
    std::string announcedToolTip_;
};

// A title as the label shows it: a visualizer with each blank bar as the
// lowest bar (U+2581), anything else as it is.
std::string labelText(std::string_view title);

}  // namespace varnelo::platform::tray
