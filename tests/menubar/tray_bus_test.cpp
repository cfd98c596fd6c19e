// The menu components in the real application: `varnelo --bundle` runs a
// bundle that renders a status item with one entry of each kind, on a
// private session bus started by this test, and the test reads and clicks
// the menu the way a panel does. The bundle logs "PRESSED <title>" for
// every choice its handlers receive.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/panel_client.h"
#include "tests/support/private_bus.h"

using namespace std::chrono_literals;
using varnelo::test::BusClient;
using varnelo::test::FakeWatcher;
using varnelo::test::LayoutNode;
using varnelo::test::SignalLog;
using varnelo::test::runFor;
using varnelo::test::runUntil;
using varnelo::test::variantText;

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

using Props = std::map<std::string, std::string>;

// The application, run on a bundle; its log is read while the test's main
// context runs.
class App {
  public:
    // `busAddress`, when given, replaces the session bus the application
    // is told about.
    explicit App(const std::string& bundle, const char* busAddress = nullptr) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
            if (busAddress) setenv("DBUS_SESSION_BUS_ADDRESS", busAddress, 1);
            execl(VARNELO_APP, VARNELO_APP, "--bundle", bundle.c_str(), nullptr);
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    }
    ~App() {
        if (running()) {
            kill(pid_, SIGTERM);
            if (!runUntil([&] { return !running(); }, 5000ms)) kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "application log:\n%s", log_.c_str());
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    pid_t pid() const { return pid_; }
    void terminate() { kill(pid_, SIGTERM); }

    bool running() {
        if (exited_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    std::optional<int> exitStatus() {
        running();
        return exited_ ? std::optional<int>(status_) : std::nullopt;
    }

    // How many log lines so far contain `text`.
    int count(const std::string& text) {
        drain();
        int n = 0;
        for (std::size_t at = log_.find(text); at != std::string::npos;
             at = log_.find(text, at + 1))
            ++n;
        return n;
    }

  private:
    void drain() {
        char buf[4096];
        for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) log_.append(buf, n);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string log_;
    bool exited_ = false;
    int status_ = -1;
};

class TrayBus : public ::testing::Test {
  protected:
    // The bus names of the status items of `app`, once it owns `count`.
    std::vector<std::string> itemNamesOf(App& app, std::size_t count) {
        std::string prefix = "org.kde.StatusNotifierItem-" + std::to_string(app.pid()) + "-";
        std::vector<std::string> found;
        runUntil(
            [&] {
                found.clear();
                GVariant* reply = client_.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "ListNames", nullptr);
                if (!reply) return false;
                GVariantIter* names = nullptr;
                g_variant_get(reply, "(as)", &names);
                const char* name = nullptr;
                while (g_variant_iter_next(names, "&s", &name)) {
                    if (std::string(name).rfind(prefix, 0) == 0) found.emplace_back(name);
                }
                g_variant_iter_free(names);
                g_variant_unref(reply);
                return found.size() >= count || !app.running();
            },
            10000ms);
        EXPECT_EQ(found.size(), count) << "status items on the bus";
        std::sort(found.begin(), found.end());
        return found;
    }

    // The bus name of the status item of `app`, once it owns one.
    std::string itemNameOf(App& app) {
        auto names = itemNamesOf(app, 1);
        return names.empty() ? std::string() : names[0];
    }

    LayoutNode layoutOf(const std::string& busName) {
        return varnelo::test::menuLayout(client_, busName, kMenuPath);
    }

    // The layout once the bundle's first render has reached the menu.
    LayoutNode renderedLayoutOf(const std::string& busName) {
        LayoutNode root;
        runUntil([&] {
            root = layoutOf(busName);
            return root.children.size() == 6;
        });
        return root;
    }

    // `mayEnd`: the click may end the application before it answers.
    void click(const std::string& busName, int id, bool mayEnd = false) {
        std::string error;
        GVariant* reply = varnelo::test::clickMenuEntry(client_, busName, kMenuPath, id, &error);
        if (mayEnd && !reply) return;
        ASSERT_NE(reply, nullptr) << error;
        g_variant_unref(reply);
    }

    std::string bundle_ = std::string(MENUBAR_BUNDLES) + "/tray_menu.jsbundle";
    BusClient client_;
};

TEST_F(TrayBus, TheRenderedMenuShowsEachEntryWithExactlyItsProperties) {
    App app(bundle_);
    std::string busName = itemNameOf(app);
    ASSERT_FALSE(busName.empty());
    LayoutNode root = renderedLayoutOf(busName);

    auto read = [&](const char* property) {
        return variantText(client_.property(busName, kItemPath, kItemInterface, property));
    };
    EXPECT_EQ(read("Title"), "'Varnelo'");
    EXPECT_EQ(read("Id"), "'varnelo'");
    EXPECT_EQ(read("ItemIsMenu"), "true");
    EXPECT_EQ(read("Menu"), "'/MenuBar'");

    ASSERT_EQ(root.children.size(), 6u);
    EXPECT_EQ(
        root.children[0].properties,
        (Props{{"label", "'Key clicks'"}, {"toggle-type", "'checkmark'"}, {"toggle-state", "1"}}));
    EXPECT_EQ(root.children[1].properties, (Props{{"label", "'Some profiles'"},
                                                  {"toggle-type", "'checkmark'"},
                                                  {"toggle-state", "-1"}}));
    EXPECT_EQ(root.children[2].properties, (Props{{"type", "'separator'"}}));
    EXPECT_EQ(root.children[3].properties,
              (Props{{"label", "'Sound'"}, {"children-display", "'submenu'"}}));
    // No handler: a line of information, greyed.
    EXPECT_EQ(root.children[4].properties,
              (Props{{"label", "'Keyboard access is off'"}, {"enabled", "false"}}));
    EXPECT_EQ(root.children[5].properties,
              (Props{{"label", "'Quit'"}, {"shortcut", "[['Alt', 'q']]"}}));

    const auto& sound = root.children[3].children;
    ASSERT_EQ(sound.size(), 2u);
    EXPECT_EQ(sound[0].properties,
              (Props{{"label", "'Soft'"}, {"toggle-type", "'checkmark'"}, {"toggle-state", "1"}}));
    EXPECT_EQ(sound[1].properties, (Props{{"label", "'Bright'"}}));
}

TEST_F(TrayBus, AClickDeliversOneOnItemPressToThatEntrysHandlerInTheScript) {
    App app(bundle_);
    std::string busName = itemNameOf(app);
    ASSERT_FALSE(busName.empty());
    LayoutNode root = renderedLayoutOf(busName);
    ASSERT_EQ(root.children.size(), 6u);

    SignalLog log(client_, busName, kItemInterface, kItemPath);
    const std::vector<std::string>& signals = log.signals;

    // The handler flips the check mark: the script's new render reaches
    // the menu.
    click(busName, root.find("Key clicks")->id);
    ASSERT_TRUE(runUntil([&] { return app.count("PRESSED Key clicks") == 1; }));
    ASSERT_TRUE(runUntil([&] {
        const LayoutNode* clicks = layoutOf(busName).find("Key clicks");
        return clicks && clicks->properties.count("toggle-state") == 0;
    }));

    // An entry of the submenu; its handler renames the status item.
    click(busName, root.find("Bright")->id);
    ASSERT_TRUE(runUntil([&] { return app.count("PRESSED Bright") == 1; }));
    ASSERT_TRUE(runUntil([&] {
        return std::find(signals.begin(), signals.end(),
                         "XAyatanaNewLabel ('Varnelo: Bright', '')") != signals.end();
    }));
    EXPECT_EQ(variantText(client_.property(busName, kItemPath, kItemInterface, "Title")),
              "'Varnelo: Bright'");
    EXPECT_NE(std::find(signals.begin(), signals.end(), "NewTitle ()"), signals.end());

    // An entry without a handler sends nothing.
    click(busName, root.find("Keyboard access is off")->id);
    click(busName, root.find("Quit")->id, true);
    ASSERT_TRUE(runUntil([&] { return app.exitStatus().has_value(); }, 10000ms));
    EXPECT_EQ(app.exitStatus(), 0);
    EXPECT_EQ(app.count("PRESSED "), 3);  // one per choice of a handled entry
    EXPECT_EQ(app.count("PRESSED Quit"), 1);
    EXPECT_TRUE(runUntil([&] { return !client_.nameHasOwner(busName); }));
}

TEST_F(TrayBus, AWatcherThatAppearsAfterTheItemGetsItRegistered) {
    App app(bundle_);
    std::string busName = itemNameOf(app);
    ASSERT_FALSE(busName.empty());
    renderedLayoutOf(busName);

    BusClient panel;
    FakeWatcher watcher(panel);
    watcher.appear();
    ASSERT_TRUE(runUntil([&] { return !watcher.registered.empty(); }));
    EXPECT_EQ(watcher.registered, std::vector<std::string>{busName});
}

TEST_F(TrayBus, TwoComponentsAreTwoItemsAndRemovingOneTakesOnlyItOffTheBus) {
    App app(std::string(MENUBAR_BUNDLES) + "/two_items.jsbundle");
    auto names = itemNamesOf(app, 2);
    ASSERT_EQ(names.size(), 2u);
    std::map<std::string, std::string> nameOfTitle;
    for (const auto& name : names) {
        ASSERT_TRUE(runUntil([&] { return layoutOf(name).children.size() == 1; }));
        nameOfTitle[variantText(client_.property(name, kItemPath, kItemInterface, "Title"))] = name;
    }
    ASSERT_EQ(nameOfTitle.size(), 2u);
    std::string first = nameOfTitle["'First'"], second = nameOfTitle["'Second'"];
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(layoutOf(second).find("Only in the second"), nullptr);

    click(first, layoutOf(first).find("Remove the second")->id);
    ASSERT_TRUE(runUntil([&] { return app.count("RENDERED 1") == 1; }));
    EXPECT_TRUE(runUntil([&] { return !client_.nameHasOwner(second); }));
    EXPECT_TRUE(client_.nameHasOwner(first));
    EXPECT_TRUE(app.running());
}

TEST_F(TrayBus, WithoutASessionBusTheScriptRendersAndTheLogSaysSoOnce) {
    App app(bundle_, "unix:path=/nonexistent/varnelo-test-bus");
    ASSERT_TRUE(runUntil([&] { return app.count("RENDERED") == 1 || !app.running(); }, 10000ms));
    EXPECT_TRUE(app.running());
    app.terminate();
    ASSERT_TRUE(runUntil([&] { return app.exitStatus().has_value(); }, 10000ms));
    EXPECT_EQ(app.exitStatus(), 0);
    EXPECT_EQ(app.count("no D-Bus session bus"), 1);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new varnelo::test::PrivateSessionBus);
    return RUN_ALL_TESTS();
}
