// SPDX-License-Identifier: GPL-3.0-or-later
// When the status item's title reaches the desktop, and where it shows, on
// a manual clock: no bus, no main loop, nothing timed.

#include "platform/tray/title_publisher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "platform/tray/publish_grid.h"
#include "tests/support/manual_executor.h"

namespace tray = varnelo::platform::tray;
using namespace std::chrono_literals;
using tray::TitlePlacement;
using varnelo::test::ManualExecutor;

namespace {

std::int64_t micros(ManualExecutor::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// Notes each call, with the clock's time and what the publisher then shows.
class RecordingSink final : public tray::TitlePublisher::Sink {
  public:
    struct Call {
        std::string what;
        std::int64_t at;
    };
    explicit RecordingSink(ManualExecutor& executor) : executor_(executor) {}
    void watch(const tray::TitlePublisher& publisher) { publisher_ = &publisher; }

    void labelChanged() override {
        note("label " + publisher_->label() + " / " + publisher_->labelGuide());
    }
    void iconChanged() override {
        note(publisher_->iconShowsTitle() ? "icon " + publisher_->title() : "icon named");
    }
    void toolTipChanged() override { note("tooltip " + publisher_->toolTipText()); }
    void shown() override { note("shown"); }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.what);
        return out;
    }
    std::vector<Call> calls;

  private:
    void note(std::string what) { calls.push_back({std::move(what), micros(executor_.now())}); }
    ManualExecutor& executor_;
    const tray::TitlePublisher* publisher_ = nullptr;
};

struct Fixture {
    explicit Fixture(TitlePlacement placement)
        : sink(executor), publisher(executor, sink, placement) {
        sink.watch(publisher);
    }
    ManualExecutor executor;
    RecordingSink sink;
    tray::TitlePublisher publisher;
};

// Two bars, each one to eight eighths, all different for i below 64.
std::string frame(int i) {
    const auto glyph = [](int level) {
        return std::string{'\xe2', '\x96', static_cast<char>(0x80 + level)};
    };
    return glyph(i % 8 + 1) + glyph(i / 8 % 8 + 1);
}

}  // namespace

TEST(TitlePublisher, ChangesReachTheDesktopOnlyAtTheGridPointAfterThemOncePerPoint) {
    Fixture f(TitlePlacement::icon);
    const int gaps[] = {3, 17, 41, 9, 66, 2, 2, 30, 11, 52, 7, 23, 44, 5, 19, 50, 50};
    std::vector<std::int64_t> changedAt;
    int n = 0;
    for (int gap : gaps) {
        f.executor.advance(std::chrono::milliseconds(gap));
        changedAt.push_back(micros(f.executor.now()));
        f.publisher.setTitle(frame(n++));
        // Nothing is published before the grid point after the change.
        if (f.sink.calls.empty() || f.sink.calls.back().at < changedAt.back()) {
            EXPECT_NE(f.publisher.title(), frame(n - 1));
        }
    }
    f.executor.advance(100ms);

    int lastCarried = -1;
    std::set<std::int64_t> points;
    for (const auto& call : f.sink.calls) {
        if (call.what.rfind("icon ", 0) != 0) continue;
        int carried = -1;
        for (int i = 0; i < n; ++i)
            if (call.what == "icon " + frame(i)) carried = i;
        ASSERT_GE(carried, 0) << call.what;
        EXPECT_EQ(call.at % tray::kPublishGridMicros, 0) << "off the grid";
        EXPECT_GE(call.at, tray::nextPublishPoint(changedAt[static_cast<std::size_t>(carried)]))
            << "change " << carried << " was published before its grid point";
        EXPECT_GT(carried, lastCarried) << "an older frame again";
        EXPECT_TRUE(points.insert(call.at).second) << "two publications at one point";
        lastCarried = carried;
    }
    EXPECT_EQ(lastCarried, n - 1) << "the last change was never published";
    EXPECT_EQ(f.publisher.title(), frame(n - 1));
    EXPECT_LT(points.size(), changedAt.size()) << "the test meant some changes to share a point";
}

TEST(TitlePublisher, TheTooltipIsAnnouncedAtMostOnceASecondTheFirstChangeAtOnceTheLastAtTheEnd) {
    Fixture f(TitlePlacement::icon);
    for (int i = 0; i < 60; ++i) {
        f.publisher.setTitle(frame(i));
        f.executor.advance(50ms);
    }
    f.executor.advance(1100ms);
    std::vector<std::int64_t> tips;
    for (const auto& call : f.sink.calls)
        if (call.what.rfind("tooltip ", 0) == 0) tips.push_back(call.at);
    ASSERT_GE(tips.size(), 3u);
    std::set<std::int64_t> slots;
    for (auto at : tips)
        EXPECT_TRUE(slots.insert(tray::nextPublishPoint(at, tray::kToolTipGridMicros)).second)
            << "two announcements in one slot";
    // The first with the first publication; the last one carries the last
    // frame, which is what a host that reads only when told ends with.
    EXPECT_EQ(f.sink.calls.front().what, "tooltip " + frame(0));
    EXPECT_EQ(f.publisher.toolTipText(), frame(59));
    std::string lastTip;
    for (const auto& call : f.sink.calls)
        if (call.what.rfind("tooltip ", 0) == 0) lastTip = call.what;
    EXPECT_EQ(lastTip, "tooltip " + frame(59));
    // Each publication, and each announcement that waited for its slot,
    // ends with the word that its notices are complete: the item answers
    // reads from that moment's state.
    for (std::size_t i = 0; i < f.sink.calls.size(); ++i) {
        if (f.sink.calls[i].what == "shown") continue;
        std::size_t end = i;
        while (end < f.sink.calls.size() && f.sink.calls[end].what != "shown") ++end;
        ASSERT_LT(end, f.sink.calls.size()) << f.sink.calls[i].what << " never shown";
        EXPECT_EQ(f.sink.calls[end].at, f.sink.calls[i].at) << f.sink.calls[i].what;
    }
}

// A space is narrower than a bar in a panel's proportional font: blank bars
// show as the lowest bar, so the label keeps one width; and at rest it is a
// flat row of bars rather than a blank gap beside the icon.
TEST(TitlePublisher, WhereTheTitleShowsAndAsWhat) {
    const std::string rest = "    ";
    const std::string flat = "\u2581\u2581\u2581\u2581";
    const std::string bars = "\u2583 \u2587 ";
    const std::string barsInLabel = "\u2583\u2581\u2587\u2581";
    const std::string full = "\u2588\u2588\u2588\u2588";
    struct Case {
        TitlePlacement placement;
        std::string title;
        std::string label;
        std::string guide;
        bool iconShowsTitle;
        std::string toolTip;
    };
    const Case cases[] = {
        {TitlePlacement::label, bars, barsInLabel, full, false, barsInLabel},
        {TitlePlacement::label, rest, flat, full, false, ""},
        {TitlePlacement::label, "42 wpm", "42 wpm", "", false, "42 wpm"},
        {TitlePlacement::label, "", "", "", false, ""},
        {TitlePlacement::icon, bars, "", "", true, barsInLabel},
        {TitlePlacement::icon, rest, "", "", false, ""},  // the named icon at rest
        {TitlePlacement::icon, "42 wpm", "", "", true, "42 wpm"},
        {TitlePlacement::both, bars, barsInLabel, full, true, barsInLabel},
        {TitlePlacement::both, rest, flat, full, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title + " placed " + std::to_string(static_cast<int>(c.placement)));
        Fixture f(c.placement);
        f.publisher.setTitle(c.title);
        f.executor.advance(60ms);
        EXPECT_EQ(f.publisher.title(), c.title);
        EXPECT_EQ(f.publisher.label(), c.label);
        EXPECT_EQ(f.publisher.labelGuide(), c.guide);
        EXPECT_EQ(f.publisher.iconShowsTitle(), c.iconShowsTitle);
        EXPECT_EQ(f.publisher.toolTipText(), c.toolTip);
    }
}

TEST(TitlePublisher, APlacementChangeIsPublishedAtOnceAndAnUnchangedTitleNotAgain) {
    Fixture f(TitlePlacement::label);
    f.publisher.setTitle("\u2584\u2585");
    f.executor.advance(60ms);
    EXPECT_EQ(f.sink.texts(),
              (std::vector<std::string>{"tooltip \u2584\u2585", "label \u2584\u2585 / \u2588\u2588",
                                        "shown"}));

    // Another host takes the tray: the label empties and the icon shows the
    // title, without waiting for a grid point.
    f.sink.calls.clear();
    f.publisher.setPlacement(TitlePlacement::icon);
    EXPECT_EQ(f.sink.texts(),
              (std::vector<std::string>{"label  / ", "icon \u2584\u2585", "shown"}));
    f.sink.calls.clear();
    f.publisher.setPlacement(TitlePlacement::icon);
    f.publisher.setTitle("\u2584\u2585");
    f.executor.advance(200ms);
    EXPECT_TRUE(f.sink.calls.empty()) << f.sink.calls.front().what;
    EXPECT_EQ(f.executor.pending(), 0u);
}

TEST(TitlePublisher, NothingIsPublishedAfterThePublisherGoes) {
    ManualExecutor executor;
    RecordingSink sink(executor);
    {
        tray::TitlePublisher publisher(executor, sink);
        sink.watch(publisher);
        publisher.setTitle(frame(1));
        executor.advance(60ms);
        publisher.setTitle(frame(2));  // waits for its grid point, and its tooltip for its slot
        ASSERT_GT(executor.pending(), 0u);
    }
    sink.calls.clear();
    EXPECT_EQ(executor.pending(), 0u);
    executor.advance(2s);
    EXPECT_TRUE(sink.calls.empty());
}
