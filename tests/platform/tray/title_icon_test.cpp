// SPDX-License-Identifier: GPL-3.0-or-later
// The pictures the status item sends: the title drawn as bars or text, and
// the named icon rendered from its file.

#include "platform/tray/title_icon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/tray/dbus_tray.h"
#include "platform/tray/panel_style.h"
#include "platform/tray/publish_grid.h"
#include "platform/tray/title_placement.h"

namespace tray = varnelo::platform::tray;
namespace fs = std::filesystem;

namespace {

constexpr tray::Rgb kRed{255, 0, 0};

// Height of the opaque run that ends at the bottom row, in one column.
int barHeightAt(const tray::Pixmap& p, int x) {
    int height = 0;
    // Counting stops at the first pixel that is not fully opaque, so a partly covered top row adds
    // nothing, and a column whose bottom row is empty gives 0.
    for (int y = p.height - 1; y >= 0 && p.alphaAt(x, y) == 255; --y) ++height;
    return height;
}

// Columns that hold any ink, as [first, last] runs.
std::vector<std::pair<int, int>> inkedColumnRuns(const tray::Pixmap& p) {
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < p.width; ++x) {
        bool inked = false;
        // Ink of any strength counts here, so a faint smear between two bars would join them into
        // one run and show up in the number of runs.
        for (int y = 0; y < p.height; ++y) inked |= p.alphaAt(x, y) != 0;
        if (!inked) continue;
        // A column right after the last run extends it, and any other opens a new run: inked
        // columns 0, 1, 2, 5 and 6 give [0, 2] and [5, 6].
        if (!runs.empty() && runs.back().second == x - 1)
            runs.back().second = x;
        else
            runs.emplace_back(x, x);
    }
    return runs;
}

TEST(TitleIconTest, OnlyBlockGlyphsAndSpacesReadAsBars) {
    struct Case {
        const char* title;
        std::optional<std::vector<int>> levels;
    };
    const Case cases[] = {
        {"\u2581\u2584 \u2588", std::vector<int>{1, 4, 0, 8}},
        {"    ", std::vector<int>{0, 0, 0, 0}},
        {"\u2582\u2583\u2585\u2586\u2587", std::vector<int>{2, 3, 5, 6, 7}},
        {"", std::nullopt},
        {"42 wpm", std::nullopt},
        {"\u2581x", std::nullopt},
        {"\u2589", std::nullopt},    // a left block, not a bar
        {"\u2580", std::nullopt},    // the upper half block
        {"\xe2\x96", std::nullopt},  // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(tray::barLevels(c.title), c.levels) << c.title;
    EXPECT_TRUE(tray::isBlankTitle(""));
    EXPECT_TRUE(tray::isBlankTitle("  \t "));
    // Even the lowest bar is something to show, whatever spaces stand around it.
    EXPECT_FALSE(tray::isBlankTitle(" \u2581  "));
}

TEST(TitleIconTest, FourGlyphsDrawFourCrispBarsOfTheirHeightsAtEverySize) {
    for (int size : tray::kPixmapSizes) {
        SCOPED_TRACE(size);
        const auto p = tray::drawTitleIcon("\u2582\u2584\u2586\u2588", size, kRed);
        ASSERT_EQ(p.width, size);
        ASSERT_EQ(p.height, size);
        // Four bytes for each pixel with no padding between rows, which the walk over `argb` in
        // steps of four below relies on.
        ASSERT_EQ(p.argb.size(), static_cast<std::size_t>(size * size * 4));
        const auto runs = inkedColumnRuns(p);
        // Bars that touch would count as one run. The test has to stop here on a mismatch, because
        // runs[3] is read further down.
        ASSERT_EQ(runs.size(), 4u) << "bars must stay apart";
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // The glyphs stand for 2, 4, 6 and 8 eighths of the height, and halves round up. A
            // size of 22 would give 5.5, 11, 16.5 and 22, so bars of 6, 11, 17 and 22 rows.
            const int expected = static_cast<int>(std::lround(size * (2.0 * (i + 1)) / 8));
            // Each column of the bar is measured, not just its first, so a ragged or softened side
            // fails too.
            for (int x = runs[i].first; x <= runs[i].second; ++x)
                EXPECT_EQ(barHeightAt(p, x), expected) << "bar " << i << " column " << x;
        }
        EXPECT_EQ(barHeightAt(p, runs[3].first), size) << "a full block fills the height";
        // Crisp: every pixel is either empty or fully the foreground, with
        // its bytes in network order (A, R, G, B).
        for (std::size_t i = 0; i < p.argb.size(); i += 4) {
            const auto a = p.argb[i];
            ASSERT_TRUE(a == 0 || a == 255);
            if (a == 255) {
                // The outer parentheses keep the macro from taking the commas inside the braces as
                // separators between its own arguments.
                ASSERT_EQ((std::vector<int>{p.argb[i + 1], p.argb[i + 2], p.argb[i + 3]}),
                          (std::vector<int>{255, 0, 0}));
            }
        }
    }
}

TEST(TitleIconTest, SpacesLeaveGapsAndTheLowestBarStillShows) {
    const auto p = tray::drawTitleIcon(" \u2581 \u2581", 16, kRed);
    const auto runs = inkedColumnRuns(p);
    ASSERT_EQ(runs.size(), 2u);
    // One eighth of 16 rows is 2.
    EXPECT_EQ(barHeightAt(p, runs[0].first), 2);
    // A leading space that was dropped instead of given its own slot would let the first bar start
    // at the left edge.
    EXPECT_GT(runs[0].first, 2) << "the first slot, a space, stays empty";
    const auto blank = tray::drawTitleIcon("    ", 16, kRed);
    // Spaces alone are still a title of bars, all at level 0. Colour bytes are checked along with
    // alpha, so the picture has to be zero throughout.
    EXPECT_TRUE(std::all_of(blank.argb.begin(), blank.argb.end(), [](auto b) { return b == 0; }));
}

TEST(TitleIconTest, OtherTextIsDrawnInTheForegroundAndScaledToFit) {
    // The last title is not valid UTF-8, as neither byte can occur in it, and it must still put
    // some ink in the picture.
    for (const char* title :
         {"42 wpm", "Hi", "A long title that cannot fit as it is", "\xff\xfe"}) {
        SCOPED_TRACE(title);
        const auto p = tray::drawTitleIcon(title, 24, kRed);
        // The box starts inside out, so the first inked pixel sets all four edges, and `right`
        // stays at -1 when nothing was drawn.
        int left = 24, right = -1, top = 24, bottom = -1;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x)
                if (p.alphaAt(x, y) != 0) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                    // Only fully covered pixels are held to the exact colour; the soft edges of
                    // the letters are left out.
                    if (p.alphaAt(x, y) == 255) {
                        ASSERT_EQ(p.colourAt(x, y), kRed);
                    }
                }
        ASSERT_GE(right, 0) << "nothing drawn";
        // Fitted: the text spans (almost) the whole width or the whole height.
        EXPECT_GE(std::max(right - left, bottom - top), 20);
    }
}

// Gives each test a scratch directory that exists before its body runs and is removed with its
// contents afterwards, also when an assertion ends the test early.
class IconFileTest : public ::testing::Test {
  protected:
    IconFileTest() {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("varnelo-icon-file-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    ~IconFileTest() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before anyone gets the path to read it.
        std::ofstream(dir_ / name) << text;
        return dir_ / name;
    }
    fs::path dir_;
};

TEST_F(IconFileTest, ASymbolicSvgTakesTheForegroundAtEverySizeAndABadFileGivesNothing) {
    // A square in the lower right quarter.
    const auto svg = write("square-symbolic.svg",
                           "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
                           "<rect x='8' y='8' width='8' height='8' fill='#2e3436'/></svg>");
    for (int size : tray::kPixmapSizes) {
        SCOPED_TRACE(size);
        const auto p = tray::renderIconFile(svg, size, tray::kForegroundOnDark);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->width, size);
        EXPECT_EQ(p->alphaAt(size - 2, size - 2), 255);
        // The file fills the square with #2e3436, so finding the foreground here proves the colour
        // was replaced and not merely kept.
        EXPECT_EQ(p->colourAt(size - 2, size - 2), tray::kForegroundOnDark);
        EXPECT_EQ(p->alphaAt(1, 1), 0);
    }
    // With no foreground given, the file's own fill has to come through unchanged.
    const auto asDrawn = tray::renderIconFile(svg, 16, std::nullopt);
    EXPECT_EQ(asDrawn->colourAt(12, 12), (tray::Rgb{0x2e, 0x34, 0x36}));
    // Every size from one run of the helper, each as drawn alone.
    const auto all = tray::renderIconFile(svg, tray::kPixmapSizes, tray::kForegroundOnDark);
    ASSERT_TRUE(all.has_value());
    // The loop below indexes the result by the position of each size, so the counts must agree
    // first.
    ASSERT_EQ(all->size(), std::size(tray::kPixmapSizes));
    for (std::size_t i = 0; i < all->size(); ++i) {
        EXPECT_EQ((*all)[i],
                  tray::renderIconFile(svg, tray::kPixmapSizes[i], tray::kForegroundOnDark))
            << tray::kPixmapSizes[i];
    }
    // The SVG library was the helper's, never this process's.
    std::ifstream maps("/proc/self/maps");
    // Linux lists here each file mapped into this process. Reading it after the renders also
    // catches a library that was loaded only on first use.
    for (std::string mapping; std::getline(maps, mapping);) {
        EXPECT_EQ(mapping.find("librsvg"), std::string::npos) << mapping;
    }

    EXPECT_FALSE(tray::renderIconFile(dir_ / "missing.svg", 16, std::nullopt));
    // The extension alone is not enough: content that does not match it yields no picture.
    EXPECT_FALSE(tray::renderIconFile(write("broken.svg", "not svg at all"), 16, std::nullopt));
    EXPECT_FALSE(tray::renderIconFile(write("broken.png", "not png"), 16, std::nullopt));
    EXPECT_FALSE(tray::renderIconFile(write("icon.xpm", "/* XPM */"), 16, std::nullopt));
    // One refused size fails the whole request, although 16 renders well on its own.
    const int sizesWithABadOne[] = {16, 4096};
    EXPECT_FALSE(tray::renderIconFile(svg, sizesWithABadOne, std::nullopt))
        << "the helper refuses a size beyond its largest";
}

// KDE Plasma draws the program's icon by name and recolours it by putting
// its colour scheme's text colour into the icon's own style sheet: an icon
// with a fixed fill would stay dark on a dark panel.
TEST_F(IconFileTest, TheProgramsSymbolicIconTakesTheColourSchemesTextColourFromItsStyleSheet) {
    std::ifstream in(VARNELO_SYMBOLIC_ICON);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string svg = text.str();
    const std::string scheme = ".ColorScheme-Text { color: #2e3436; }";
    const auto at = svg.find(scheme);
    ASSERT_NE(at, std::string::npos) << "no colour scheme style sheet in\n" << svg;
    struct Case {
        const char* style;
        tray::Rgb colour;
    };
    const Case cases[] = {
        {".ColorScheme-Text { color: #2e3436; }", {0x2e, 0x34, 0x36}},  // as installed
        {".ColorScheme-Text { color: #fcfcfc; }", {0xfc, 0xfc, 0xfc}},  // Breeze Dark's text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style);
        std::string themed = svg;
        themed.replace(at, scheme.size(), c.style);
        const auto p =
            tray::renderIconFile(write("varnelo-symbolic.svg", themed), 32, std::nullopt);
        ASSERT_TRUE(p.has_value());
        int inked = 0;
        for (int y = 0; y < p->height; ++y) {
            for (int x = 0; x < p->width; ++x) {
                if (p->alphaAt(x, y) < 255) continue;
                ++inked;
                ASSERT_EQ(p->colourAt(x, y), c.colour) << "at " << x << "," << y;
            }
        }
        EXPECT_GT(inked, 32 * 32 / 10) << "too little drawn";
    }
}

TEST(PublishGridTest, TheNextPointIsTheFirstMultipleOfFiftyMillisecondsStrictlyAfterNow) {
    // Times are in microseconds. A point already on the grid moves on, 50,000 to 100,000. The
    // negative cases need rounding down before the step: plain division takes -1 to 0, and one
    // step more would give 50,000 instead of 0.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {0, 50'000},       {1, 50'000},       {49'999, 50'000},
        {50'000, 100'000}, {50'001, 100'000}, {1'234'567'891, 1'234'600'000},
        {-1, 0},           {-50'000, 0},      {-50'001, -50'000},
    };
    for (auto [now, next] : cases) EXPECT_EQ(tray::nextPublishPoint(now), next) << now;
}

TEST(TitlePlacementTest, OnlyTheListedHostsGetTheLabelAndTheUserMayOverrideIt) {
    EXPECT_EQ(tray::placementForHost("gnome-shell"), tray::TitlePlacement::label);
    EXPECT_EQ(tray::placementForHost("ayatana-indicator-application-service"),
              tray::TitlePlacement::label);
    // "gnome" is here because names must match whole; a mere prefix of a listed host does not
    // count.
    for (const char* other : {"xfce4-panel", "plasmashell", "waybar", "lxqt-panel", "", "gnome"})
        EXPECT_EQ(tray::placementForHost(other), tray::TitlePlacement::icon) << other;

    EXPECT_EQ(tray::parsePlacement("label"), tray::TitlePlacement::label);
    EXPECT_EQ(tray::parsePlacement("icon"), tray::TitlePlacement::icon);
    EXPECT_EQ(tray::parsePlacement("both"), tray::TitlePlacement::both);
    // Spelling is exact, capitals included, and an unknown word gives no placement instead of a
    // default.
    EXPECT_EQ(tray::parsePlacement("Label"), std::nullopt);
    EXPECT_EQ(tray::parsePlacement(""), std::nullopt);
}

TEST(TitlePlacementTest, AProcessIsKnownByItsProgramsFileName) {
    // This is the file name of the test program itself, so renaming the test's executable means
    // changing it here as well.
    EXPECT_EQ(tray::programNameOfProcess(getpid()), "platform_tray_test");
    EXPECT_EQ(tray::programNameOfProcess(0), "");
    EXPECT_EQ(tray::programNameOfProcess(-1), "");
}

TEST(PanelColours, AHostsOwnColourThenTheUsersThemeThenTheDesktopsPreferenceThenTheFiles) {
    struct Case {
        const char* what;
        tray::PanelFacts facts;
        bool dark;
    };
    const Case cases[] = {
        // GNOME Shell's top bar is dark in its light style too.
        {"GNOME Shell, light everywhere", {"gnome-shell", "Adwaita", 2u, false}, true},
        {"the user's dark GTK theme", {"xfce4-panel", "Adwaita:dark", 2u, false}, true},
        {"the user's light GTK theme", {"xfce4-panel", "Adwaita", 1u, true}, false},
        {"the portal says dark", {"plasmashell", "", 1u, false}, true},
        {"the portal says light", {"plasmashell", "", 2u, true}, false},
        {"no preference: the files", {"plasmashell", "", 0u, true}, true},
        {"no portal: the files", {"", "", std::nullopt, false}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::panelIsDark(c.facts), c.dark) << c.what;
}

TEST(NoHostNotice, OnGnomeItNamesTheExtensionElsewhereATray) {
    for (const char* desktop : {"GNOME", "ubuntu:GNOME", "GNOME-Classic:GNOME"}) {
        const auto notice = tray::noHostNotice(desktop);
        EXPECT_NE(notice.body.find("sudo apt install gnome-shell-extension-appindicator"),
                  std::string::npos)
            << desktop;
    }
    for (const char* desktop : {"", "KDE", "sway", "XFCE", "GNOMEISH"}) {
        const auto notice = tray::noHostNotice(desktop);
        EXPECT_EQ(notice.body.find("AppIndicator"), std::string::npos) << desktop;
        EXPECT_NE(notice.body.find("system tray"), std::string::npos) << desktop;
        EXPECT_NE(notice.body.find("pkill -x varnelo"), std::string::npos) << desktop;
    }
}

TEST_F(IconFileTest, ThePanelIsDarkWhenTheSessionsThemeSaysSo) {
    const auto light = write("light.ini", "[Settings]\ngtk-theme-name=Adwaita\n");
    // Spaces around the equals sign are deliberate: the key has to be read with or without them.
    const auto dark = write("dark.ini", "[Settings]\ngtk-theme-name = Greybird-dark\n");
    const auto prefer = write("prefer.ini", "[Settings]\ngtk-application-prefer-dark-theme=true\n");
    // The key sits in the wrong group. Were groups ignored, its "Dark" would decide the case that
    // lists this file ahead of light.ini.
    const auto other = write("other.ini", "[Other]\ngtk-theme-name=Dark\n");
    struct Case {
        const char* gtkTheme;
        std::vector<fs::path> files;
        bool dark;
    };
    // A file that does not exist is passed over, so dark.ini decides after none.ini. With
    // light.ini first the search ends there, and dark.ini has no say.
    const Case cases[] = {
        {"", {}, false},
        {"Adwaita:dark", {light}, true},
        {"Adwaita", {dark}, false},  // GTK_THEME wins over the files
        {"", {dir_ / "none.ini", dark}, true},
        {"", {light, dark}, false},  // the first file that says something
        {"", {prefer}, true},
        {"", {other, light}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray::themeIsDark(c.gtkTheme, c.files), c.dark) << c.gtkTheme;
    EXPECT_EQ(tray::panelForeground(true), tray::kForegroundOnDark);
    EXPECT_EQ(tray::panelForeground(false), tray::kForegroundOnLight);
}

}  // namespace
