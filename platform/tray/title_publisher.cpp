// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/title_publisher.h"

#include <chrono>
#include <utility>

#include "platform/tray/publish_grid.h"
#include "platform/tray/title_icon.h"

namespace varnelo::platform::tray {
namespace {

using Clock = TimedExecutor::Clock;

std::int64_t micros(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

Clock::time_point at(std::int64_t micros) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(micros)));
}

constexpr std::string_view kLowestBar = "\u2581";
constexpr std::string_view kFullBar = "\u2588";

}  // namespace

std::string labelText(std::string_view title) {
    if (!barLevels(title)) return std::string(title);
    std::string text;
    for (char c : title) {
        if (c == ' ') {
            text += kLowestBar;
        } else {
            text += c;
        }
    }
    return text;
}

TitlePublisher::TitlePublisher(TimedExecutor& executor, Sink& sink, TitlePlacement placement)
    : executor_(executor), sink_(sink), placement_(placement) {}

TitlePublisher::~TitlePublisher() {
    if (publishTask_ != 0) executor_.cancel(publishTask_);
    if (toolTipTask_ != 0) executor_.cancel(toolTipTask_);
}

void TitlePublisher::setTitle(std::optional<std::string> title) {
    wanted_ = std::move(title).value_or(std::string());
    if (publishTask_ != 0 || wanted_ == shown_) return;
    // An absolute grid point, not a delay after the change: the moment of
    // publication then says nothing about the moment of the change.
    publishTask_ = executor_.postAt(nextPublishPoint(executor_.now()), [this] {
        publishTask_ = 0;
        publish();
    });
}

void TitlePublisher::setPlacement(TitlePlacement placement) {
    if (placement == placement_) return;
    const bool labelBefore = placesLabel(placement_);
    placement_ = placement;
    if (placesLabel(placement_) != labelBefore) sink_.labelChanged();
    sink_.iconChanged();
    sink_.shown();
}

std::string TitlePublisher::label() const {
    return placesLabel(placement_) ? labelText(shown_) : std::string();
}

std::string TitlePublisher::labelGuide() const {
    if (!placesLabel(placement_)) return {};
    const auto bars = barLevels(shown_);
    if (!bars) return {};
    std::string guide;
    for (std::size_t i = 0; i < bars->size(); ++i) guide += kFullBar;
    return guide;
}

bool TitlePublisher::iconShowsTitle() const {
    return placesIcon(placement_) && !isBlankTitle(shown_);
}

std::string TitlePublisher::toolTipText() const {
    return isBlankTitle(shown_) ? std::string() : labelText(shown_);
}

void TitlePublisher::publish() {
    if (wanted_ == shown_) return;
    const std::string label = this->label();
    const std::string guide = labelGuide();
    const bool iconShowedTitle = iconShowsTitle();
    shown_ = wanted_;
    announceToolTip();
    if (placesLabel(placement_) && (this->label() != label || labelGuide() != guide))
        sink_.labelChanged();
    if (iconShowsTitle() || iconShowedTitle) sink_.iconChanged();
    sink_.shown();
}

void TitlePublisher::announceToolTip() {
    const std::string tip = toolTipText();
    if (toolTipTask_ != 0 || tip == announcedToolTip_) return;
    const std::int64_t slot = nextPublishPoint(micros(executor_.now()), kToolTipGridMicros);
    if (slot != toolTipSlot_) {
        toolTipSlot_ = slot;
        announcedToolTip_ = tip;
        sink_.toolTipChanged();
        return;
    }
    toolTipTask_ = executor_.postAt(at(slot), [this] {
        toolTipTask_ = 0;
        announceToolTip();
        sink_.shown();
    });
}

}  // namespace varnelo::platform::tray
