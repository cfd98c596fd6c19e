// SPDX-License-Identifier: GPL-3.0-or-later
// Shows one status item with a menu of every kind of entry, for a look at
// the tray in a real panel (tests/e2e/tray_look.sh). Prints the item's bus
// name, then runs until "Quit" is chosen or SIGTERM/SIGINT arrives.
//
// Usage: tray_demo [TITLE]

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <string>

#include "platform/tray/dbus_tray.h"

namespace tray = varnelo::platform::tray;

int main(int argc, char** argv) {
    std::string title = argc > 1 ? argv[1] : "Varnelo";
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto quitLoop = [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quitLoop, loop);
    g_unix_signal_add(SIGINT, quitLoop, loop);

    tray::DbusTray platform;
    auto status = platform.makeStatusItem();
    auto image = platform.imageWithSystemSymbolName("input-keyboard");
    if (image) image->isTemplate = true;
    status->button()->setImage(image);
    status->button()->setTitle(title);

    auto entry = [&](const std::string& text) {
        auto item = platform.makeMenuItem();
        item->setTitle(text);
        item->setAction([text] { std::printf("chosen: %s\n", text.c_str()), std::fflush(stdout); });
        return item;
    };
    auto menu = platform.makeMenu();
    status->setMenu(menu);

    // Choosing "Key clicks" flips its check mark, as the app's own toggle
    // does, so a look can show a change reaching the open panel.
    auto clicks = platform.makeMenuItem();
    clicks->setTitle("Key clicks");
    clicks->setState(tray::control_state::on);
    std::weak_ptr<tray::MenuItem> weakClicks = clicks;
    clicks->setAction([weakClicks] {
        auto self = weakClicks.lock();
        if (!self) return;
        bool on = self->state() == tray::control_state::on;
        self->setState(on ? tray::control_state::off : tray::control_state::on);
        std::printf("chosen: Key clicks (%s)\n", on ? "off" : "on");
        std::fflush(stdout);
    });
    auto mixed = entry("Some_profiles");
    mixed->setState(tray::control_state::mixed);
    auto sound = entry("Sound");
    sound->setImage(platform.imageWithSystemSymbolName("audio-volume-high"));
    auto soundMenu = platform.makeMenu();
    sound->setSubmenu(soundMenu);
    auto soft = entry("Soft");
    soft->setState(tray::control_state::on);
    soundMenu->insertItem(soft, 0);
    soundMenu->insertItem(entry("Bright"), 1);
    auto more = entry("More");
    soundMenu->insertItem(more, 2);
    auto moreMenu = platform.makeMenu();
    more->setSubmenu(moreMenu);
    moreMenu->insertItem(entry("Deep"), 0);

    auto quit = platform.makeMenuItem();
    quit->setTitle("Quit");
    quit->setKeyEquivalent("q");
    quit->setKeyEquivalentModifierMask(tray::modifier::option);
    quit->setAction([loop] {
        std::printf("chosen: Quit\n");
        std::fflush(stdout);
        g_main_loop_quit(loop);
    });

    menu->insertItem(clicks, 0);
    menu->insertItem(mixed, 1);
    menu->insertItem(platform.makeSeparatorItem(), 2);
    menu->insertItem(sound, 3);
    menu->insertItem(quit, 4);

    std::printf("%s\n", tray::DbusTray::busNameOf(*status).value_or("(not on a bus)").c_str());
    std::fflush(stdout);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
