// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_delegate.h"
#include "app/bundle_location.h"
#include "app/data_dirs.h"

namespace fs = std::filesystem;
using varnelo::app::AppDelegate;
using varnelo::app::findBundle;

namespace {

// The process id keeps test programs running at once apart. Within one process every TempTree has
// the same path, so only one may exist at a time.
struct TempTree {
    fs::path root = fs::temp_directory_path() / ("varnelo-app-test-" + std::to_string(getpid()));
    TempTree() { fs::create_directories(root / "bin"); }
    ~TempTree() { fs::remove_all(root); }
    // Parent folders come first because ofstream does not create them. The unnamed stream closes
    // at the semicolon, so the file is complete when the next line looks for it.
    void touch(const fs::path& relative) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << "// bundle\n";
    }
};

}  // namespace

TEST(BundleLocation, PrefersTheBuildTreeThenTheInstalledShareFolder) {
    TempTree tree;
    const std::string bin = (tree.root / "bin").string();
    EXPECT_EQ(findBundle(bin), std::nullopt);

    // Asked afresh: a bundle that appears later is found.
    tree.touch("share/varnelo/main.jsbundle");
    EXPECT_EQ(findBundle(bin), (tree.root / "share/varnelo/main.jsbundle").string());

    // Both places now hold a bundle, so this checks the order and not just the presence.
    tree.touch("bin/main.jsbundle");
    EXPECT_EQ(findBundle(bin), (tree.root / "bin/main.jsbundle").string());

    // A directory of that name is no bundle.
    fs::remove(tree.root / "bin/main.jsbundle");
    fs::create_directory(tree.root / "bin/main.jsbundle");
    EXPECT_EQ(findBundle(bin), (tree.root / "share/varnelo/main.jsbundle").string());
}

TEST(AppDelegate, TheBundleOverrideIsTheBundleLocationOnlyWhileSomethingIsThere) {
    TempTree tree;
    const std::string given = (tree.root / "ui.jsbundle").string();
    // Built while the file is missing and kept throughout, so the override has to be tested at
    // each bundleURL call, not once at construction.
    AppDelegate delegate(given);
    EXPECT_EQ(delegate.bundleURL(), std::nullopt) << "not there: as if no bundle were installed";
    tree.touch("ui.jsbundle");
    EXPECT_EQ(delegate.bundleURL(), given);
    fs::remove(tree.root / "ui.jsbundle");
    EXPECT_EQ(delegate.bundleURL(), std::nullopt) << "gone again";
}

TEST(AppDelegate, LaunchConfiguresTheHostAndKeepsAOneByOneRootView) {
    AppDelegate delegate(std::string(APP_TEST_BUNDLE));
    delegate.applicationDidFinishLaunching({});

    EXPECT_EQ(delegate.moduleName, "varnelo");
    EXPECT_TRUE(delegate.initialProperties.empty());
    EXPECT_NE(delegate.dependencyProvider, nullptr);

    varnelo::host::RootView* root = delegate.rootView();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->frame().width, 1);
    EXPECT_EQ(root->frame().height, 1);
    EXPECT_EQ(delegate.host()->viewForTag(root->tag()), root);

    delegate.applicationWillTerminate();
}

TEST(DataDirectory, ThePrefixShareFolderGoesFirstOnTheDataPathOnce) {
    using varnelo::app::withDataDirectory;
    // An empty path stands for the XDG defaults, which must be spelled out once something is put
    // before them. A folder already listed keeps its place, and a trailing slash does not make it
    // a different one.
    struct Case {
        std::string current, dir, expected;
    } cases[] = {
        {"", "/opt/v/share", "/opt/v/share:/usr/local/share:/usr/share"},
        {"/usr/share", "/opt/v/share", "/opt/v/share:/usr/share"},
        {"/a:/opt/v/share:/b", "/opt/v/share", "/a:/opt/v/share:/b"},
        {"/a:/opt/v/share/", "/opt/v/share", "/a:/opt/v/share/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(withDataDirectory(c.current, c.dir), c.expected) << c.current;
}

TEST(DataDirectory, FoundBesideTheExecutableOnlyWhenItHoldsIcons) {
    TempTree tree;
    const std::string bin = (tree.root / "bin").string();
    EXPECT_EQ(varnelo::app::ownDataDirectory(bin), std::nullopt);
    tree.touch("share/icons/hicolor/scalable/apps/varnelo.svg");
    // canonical needs an existing path, so it comes after touch; it also resolves links in the
    // temporary folder's own path.
    EXPECT_EQ(varnelo::app::ownDataDirectory(bin), fs::canonical(tree.root / "share").string());
}
