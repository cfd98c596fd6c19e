// SPDX-License-Identifier: GPL-3.0-or-later
// What one frame of the drawn title costs the main thread, and how long a
// panel waits for it: the pictures at every size drawn from a visualizer
// frame (and from plain text), and a real item on a private session bus
// publishing frames while a client reads each new IconPixmap as a panel
// does.
//
// Prints: tray.title_icon_ms (drawing every size of one visualizer frame,
// median), tray.title_icon_text_ms (the same for a text title),
// tray.title_icon_publish_ms (from the grid point to the client holding
// the new pixmap, median).

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tray/dbus_tray.h"
#include "platform/tray/publish_grid.h"
#include "platform/tray/title_icon.h"
#include "tests/support/main_loop.h"
#include "tests/support/private_bus.h"

namespace tray = varnelo::platform::tray;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::string frame(int i) {
    std::string out;
    for (int bar = 0; bar < 4; ++bar) {
        const int level = (i * 3 + bar * 5) % 9;
        out += level == 0 ? std::string(" ")
                          : std::string{'\xe2', '\x96', static_cast<char>(0x80 + level)};
    }
    return out;
}

double drawMs(const std::string& title) {
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (int size : tray::kPixmapSizes)
        bytes += tray::drawTitleIcon(title, size, tray::kForegroundOnLight).argb.size();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return bytes > 0 ? ms : -1.0;
}

double publishMs() {
    // An icon theme made of the program's own icon.
    const auto root = std::filesystem::temp_directory_path() / "varnelo-bench-tray-icons";
    std::filesystem::create_directories(root / "hicolor/symbolic/apps");
    std::filesystem::copy_file(VARNELO_ICON_DIR "/varnelo-symbolic.svg",
                               root / "hicolor/symbolic/apps/varnelo-symbolic.svg",
                               std::filesystem::copy_options::overwrite_existing);
    {
        FILE* index = std::fopen((root / "hicolor/index.theme").c_str(), "w");
        std::fputs("[Icon Theme]\nName=hicolor\nDirectories=symbolic/apps\n", index);
        std::fclose(index);
    }
    tray::IconTheme::Options icons;
    icons.baseDirs = {root};
    setenv("VARNELO_TRAY_TITLE", "icon", 1);
    std::vector<double> samples;
    {
        tray::DbusTray dbusTray(tray::DbusTrayOptions{"varnelo", icons});
        auto item = dbusTray.makeStatusItem();
        auto image = dbusTray.imageWithSystemSymbolName("varnelo");
        if (image) image->isTemplate = true;
        item->button()->setImage(image);
        const std::string busName = *tray::DbusTray::busNameOf(*item);

        varnelo::test::BusClient client;
        struct State {
            bool newIcon = false;
        } state;
        guint subscription = g_dbus_connection_signal_subscribe(
            client.connection(), busName.c_str(), "org.kde.StatusNotifierItem", "NewIcon",
            "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer s) { static_cast<State*>(s)->newIcon = true; },
            &state, nullptr);
        client.nameHasOwner(busName);
        for (int i = 1; i <= 60; ++i) {
            state.newIcon = false;
            item->button()->setTitle(frame(i));
            const std::int64_t point = tray::nextPublishPoint(g_get_monotonic_time());
            if (!varnelo::test::runUntil([&] { return state.newIcon; })) continue;
            GVariant* pixmap = client.property(busName, "/StatusNotifierItem",
                                               "org.kde.StatusNotifierItem", "IconPixmap");
            const std::int64_t done = g_get_monotonic_time();
            if (pixmap) {
                g_variant_unref(pixmap);
                samples.push_back((done - point) / 1000.0);
            }
        }
        g_dbus_connection_signal_unsubscribe(client.connection(), subscription);
    }
    std::filesystem::remove_all(root);
    return median(samples);
}

}  // namespace

int main() {
    varnelo::test::PrivateSessionBus bus;
    bus.SetUp();

    std::vector<double> bars, text;
    for (int i = 0; i < 200; ++i) bars.push_back(drawMs(frame(i)));
    for (int i = 0; i < 50; ++i) text.push_back(drawMs("Varnelo " + std::to_string(i)));
    const double published = publishMs();

    // Four decimals: the bars are written straight into the pixels, in well
    // under a microsecond.
    std::printf("tray.title_icon_ms %.4f\n", median(bars));
    std::printf("tray.title_icon_text_ms %.3f\n", median(text));
    std::printf("tray.title_icon_publish_ms %.3f\n", published);
    bus.TearDown();
    return 0;
}
