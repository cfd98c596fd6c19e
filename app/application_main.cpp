// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/application_main.h"

#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "app/autostart.h"
#include "app/bundle_location.h"
#include "app/data_dirs.h"
#include "host/app_delegate_base.h"
#include "platform/core/log.h"

#ifndef VARNELO_VERSION
#define VARNELO_VERSION "0.0.0"
#endif

namespace varnelo::app {

namespace {

constexpr int kExitUsage = 64;  // EX_USAGE

void printUsage(std::FILE* to) {
    std::fputs(
        "usage: varnelo [--bundle FILE] [--autostart on|off] [--version] [--help]\n"
        "Turns typing into sound; lives in the tray.\n"
        "  --bundle FILE       run the script bundle FILE instead of the installed main.jsbundle\n"
        "  --autostart on|off  start Varnelo when you log in, or stop doing so, and exit\n"
        "  --version           print the version and exit\n"
        "  --help              print this help and exit\n",
        to);
}

// GLib calls this from the main loop, not in signal context, so it may call into the host.
// Continuing keeps the source installed for a repeated signal.
gboolean quitOnSignal(gpointer) {
    host::Application::shared().terminate();
    return G_SOURCE_CONTINUE;
}

// The running executable's absolute path, for the autostart entry.
std::string ownExecutable(const char* argv0) {
    std::string path = executablePath();
    if (!path.empty()) return path;
    // Without a path from the system, argv0 is searched for on PATH and, failing that, used as it
    // stands. g_free accepts the null of a failed search.
    gchar* found = g_find_program_in_path(argv0);
    path = found ? found : argv0;
    g_free(found);
    return path;
}

int autostart(const std::string& value, const char* argv0) {
    if (value != "on" && value != "off") {
        std::fprintf(stderr, "varnelo: --autostart takes \"on\" or \"off\", not \"%s\"\n",
                     value.c_str());
        return kExitUsage;
    }
    bool enabled = value == "on";
    // A returned string means failure, so the condition holds only on error.
    if (auto error = setAutostart(enabled, ownExecutable(argv0))) {
        std::fprintf(stderr, "varnelo: %s\n", error->c_str());
        return 1;
    }
    auto path = autostartEntryPath();
    std::printf(enabled ? "Varnelo will start when you log in (%s).\n"
                        : "Varnelo will no longer start when you log in (%s removed).\n",
                path ? path->c_str() : "");
    return 0;
}

}  // namespace

int applicationMain(int argc, char** argv) {
    std::optional<std::string> bundle;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("varnelo %s\n", VARNELO_VERSION);
            return 0;
        }
        if (arg == "--autostart" || arg.rfind("--autostart=", 0) == 0) {
            std::string value;
            if (arg == "--autostart") {
                if (i + 1 >= argc) {
                    std::fputs("varnelo: --autostart needs \"on\" or \"off\"\n", stderr);
                    return kExitUsage;
                }
                value = argv[++i];
            } else {
                value = arg.substr(12);
            }
            return autostart(value, argv[0]);
        }
        if (arg == "--bundle" && i + 1 < argc) {
            bundle = argv[++i];
        } else if (arg.rfind("--bundle=", 0) == 0) {
            bundle = arg.substr(9);
        } else {
            std::fprintf(stderr, "varnelo: unknown argument \"%s\"\n", argv[i]);
            printUsage(stderr);
            return kExitUsage;
        }
    }

    // SIGINT and SIGTERM end the application the orderly way, like exitApp;
    // so does SIGHUP, which a desktop session sends when it ends. A script
    // that keeps its thread busy is stopped by the host on the way.
    g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
    g_unix_signal_add(SIGHUP, quitOnSignal, nullptr);

    if (refreshAutostartEntry(ownExecutable(argv[0])))
        platform::logLine(
            "autostart: the login entry now says which program it needs, so the desktop "
            "skips it once Varnelo is removed");
    exportOwnDataDirectory();
    AppDelegate delegate(bundle);
    return host::Application::shared().run(delegate);
}

}  // namespace varnelo::app
