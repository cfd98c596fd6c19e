// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/icon_theme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tray = varnelo::platform::tray;
namespace fs = std::filesystem;

namespace {

// Two base folders, as ~/.local/share/icons and /usr/share/icons would be,
// and a pixmaps folder.
class IconThemeTest : public ::testing::Test {
  protected:
    IconThemeTest() {
        // The process id keeps test processes that run side by side out of each other's tree; the
        // removal below clears what an earlier run with the same id may have left.
        root_ = fs::temp_directory_path() / ("varnelo-icon-theme-" + std::to_string(getpid()));
        fs::remove_all(root_);
        theme("user", "Mine", "Inherits=Parent\nDirectories=apps\n");
        // Parent names Mine as its own parent, which closes a loop with the theme above; the
        // search order must still list each of them once.
        theme("system", "Parent",
              "Inherits=Mine,hicolor\nDirectories=16/apps,symbolic/apps\nScaledDirectories=2x/"
              "apps\n");
        theme("system", "hicolor", "Directories=16/apps\n");
        // No theme inherits from Other, so its icons can be reached only after the whole
        // inheritance chain.
        theme("system", "Other", "Directories=apps\n");
        touch("user/Mine/apps/own.png");
        touch("system/Parent/16/apps/shared.png");
        touch("system/Parent/16/apps/notes.txt");
        touch("system/Parent/symbolic/apps/shared-symbolic.svg");
        touch("system/Parent/2x/apps/scaled.png");
        touch("system/Parent/unlisted/apps/hidden.png");
        touch("system/hicolor/16/apps/shared.xpm");
        touch("system/hicolor/16/apps/fallback.png");
        touch("system/Other/apps/elsewhere.png");
        touch("pixmaps/loose.png");
        // The same theme spread over two base folders.
        touch("user/Parent/16/apps/spread.png");
    }
    ~IconThemeTest() override { fs::remove_all(root_); }

    tray::IconTheme make(const std::string& selected = "Mine") {
        tray::IconTheme::Options options;
        // The user folder comes first. Parent has an index.theme only under system, yet spread.png
        // lies under user, so finding it means applying that one index to both base folders.
        options.baseDirs = {root_ / "user", root_ / "system"};
        options.unthemedDirs = {root_ / "pixmaps"};
        options.selectedTheme = selected;
        return tray::IconTheme(options);
    }

    void theme(const std::string& base, const std::string& name, const std::string& keys) {
        fs::create_directories(root_ / base / name);
        std::ofstream(root_ / base / name / "index.theme") << "[Icon Theme]\nName=" << name << "\n"
                                                           << keys;
    }
    void touch(const std::string& file) {
        fs::create_directories((root_ / file).parent_path());
        std::ofstream(root_ / file) << "x";
    }

    fs::path root_;
};

TEST_F(IconThemeTest, SearchesTheSelectedThemeItsParentsHicolorThenTheRest) {
    auto icons = make();
    EXPECT_EQ(icons.searchOrder(),
              (std::vector<std::string>{"Mine", "Parent", "hicolor", "Other"}));

    struct Case {
        const char* name;
        const char* theme;  // null: not found
        fs::path file;
    };
    const Case cases[] = {
        {"own", "Mine", root_ / "user/Mine/apps/own.png"},
        {"shared", "Parent",
         root_ / "system/Parent/16/apps/shared.png"},  // the parent wins over hicolor
        {"shared-symbolic", "Parent", root_ / "system/Parent/symbolic/apps/shared-symbolic.svg"},
        {"scaled", "Parent", root_ / "system/Parent/2x/apps/scaled.png"},
        {"spread", "Parent", root_ / "user/Parent/16/apps/spread.png"},
        {"fallback", "hicolor", root_ / "system/hicolor/16/apps/fallback.png"},
        {"elsewhere", "Other", root_ / "system/Other/apps/elsewhere.png"},
        {"loose", "", root_ / "pixmaps/loose.png"},
        {"hidden", nullptr, {}},  // in a folder index.theme does not list
        {"notes", nullptr, {}},   // not an image
        {"no-such-icon", nullptr, {}},
        {"", nullptr, {}},
        // A name is never a path, even to an icon that is there.
        {"../../Other/apps/elsewhere", nullptr, {}},
        {"16/apps/shared", nullptr, {}},
        {"..", nullptr, {}},
    };
    for (const auto& c : cases) {
        auto found = icons.find(c.name);
        if (!c.theme) {
            EXPECT_FALSE(found.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(found.has_value()) << c.name;
        EXPECT_EQ(found->theme, c.theme) << c.name;
        EXPECT_EQ(found->file, c.file) << c.name;
    }
}

// With Absent selected nothing leads to Parent first, so shared now comes from hicolor's xpm,
// where the test above gets Parent's png.
TEST_F(IconThemeTest, AMissingSelectedThemeFallsBackToHicolorAndAnInheritanceLoopEnds) {
    auto icons = make("Absent");
    EXPECT_EQ(icons.searchOrder(),
              (std::vector<std::string>{"hicolor", "Mine", "Parent", "Other"}));
    EXPECT_EQ(icons.find("shared")->theme, "hicolor");
}

TEST_F(IconThemeTest, NoFoldersGiveNoIcons) {
    // The folder named here is never created. The selected hicolor must then be missing from the
    // search order too, rather than listed without a folder behind it.
    tray::IconTheme icons(tray::IconTheme::Options{{root_ / "absent"}, {}, "hicolor"});
    EXPECT_TRUE(icons.searchOrder().empty());
    EXPECT_FALSE(icons.provides("shared"));
}

}  // namespace
