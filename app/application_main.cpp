#include "app/application_main.h"

#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/app_delegate.h"
#include "host/app_delegate_base.h"

#ifndef VARNELO_VERSION
#define VARNELO_VERSION "0.0.0"
#endif

namespace varnelo::app {

namespace {

constexpr int kExitUsage = 64;  // EX_USAGE

void printUsage(std::FILE* to) {
    std::fputs(
        "usage: varnelo [--bundle FILE] [--version] [--help]\n"
        "Turns typing into sound; lives in the tray.\n"
        "  --bundle FILE  run the script bundle FILE instead of the installed main.jsbundle\n"
        "  --version      print the version and exit\n"
        "  --help         print this help and exit\n",
        to);
}

gboolean quitOnSignal(gpointer) {
    host::Application::shared().terminate();
    return G_SOURCE_CONTINUE;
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

    // SIGINT and SIGTERM end the application the orderly way, like exitApp.
    g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);

    AppDelegate delegate(bundle);
    return host::Application::shared().run(delegate);
}

}  // namespace varnelo::app
