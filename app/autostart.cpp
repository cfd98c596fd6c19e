// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/autostart.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace varnelo::app {

std::optional<std::string> autostartEntryPath() {
    // The base directory rules: a relative XDG_CONFIG_HOME is ignored, and
    // so is a HOME that is not absolute (an empty one would otherwise put
    // the entry under whatever folder the command ran in).
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && g_path_is_absolute(config)) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !g_path_is_absolute(home)) return std::nullopt;
        base = std::string(home) + "/.config";
    }
    gchar* path = g_build_filename(base.c_str(), "autostart", "varnelo.desktop", nullptr);
    std::string result(path);
    g_free(path);
    return result;
}

namespace {

// Exec takes a quoted argument, so a path with spaces or quotes still names
// the same program; %-signs are doubled as the format asks.
std::string execValue(const std::string& executable) {
    std::string quoted = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// A plain string value: only the backslash and line breaks are escaped.
std::string stringValue(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

std::string autostartEntry(const std::string& executable) {
    // TryExec: once the program is removed (the package purged, the build
    // folder deleted) the session skips the entry instead of failing to
    // start a program that is gone at every login; the entry lives in the
    // user's home, where no package may clean up.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Varnelo\n"
           "Comment=Turn your typing into music\n"
           "TryExec=" +
           stringValue(executable) +
           "\n"
           "Exec=" +
           execValue(executable) +
           "\n"
           "Icon=varnelo\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostartEnabled() {
    auto path = autostartEntryPath();
    if (!path) return false;
    GKeyFile* file = g_key_file_new();
    const bool loaded = g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, nullptr);
    bool enabled = loaded && g_key_file_has_group(file, G_KEY_FILE_DESKTOP_GROUP);
    // A missing key reads as false with an error, which is the default here.
    if (enabled && g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP,
                                          G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) {
        enabled = false;
    }
    GError* error = nullptr;
    if (enabled &&
        !g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, "X-GNOME-Autostart-enabled",
                                &error) &&
        !error) {
        enabled = false;
    }
    if (error) g_error_free(error);
    g_key_file_free(file);
    return enabled;
}

bool refreshAutostartEntry(const std::string& executable) {
    auto path = autostartEntryPath();
    if (!path || !autostartEnabled()) return false;
    GKeyFile* file = g_key_file_new();
    bool stale = false;
    if (g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, nullptr)) {
        // The raw value, as this program wrote it: an entry the user edited
        // (another program, other arguments) is theirs and stays.
        gchar* exec = g_key_file_get_value(file, G_KEY_FILE_DESKTOP_GROUP,
                                           G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
        stale = exec != nullptr && execValue(executable) == exec &&
                !g_key_file_has_key(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC,
                                    nullptr);
        g_free(exec);
    }
    g_key_file_free(file);
    return stale && !setAutostart(true, executable);
}

std::optional<std::string> setAutostart(bool enabled, const std::string& executable) {
    auto path = autostartEntryPath();
    if (!path) return std::string("no home or configuration directory to put the entry in");

    if (!enabled) {
        // unlink, not remove: a folder that happens to have the entry's
        // name is not ours to take away.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
            if (errno == EISDIR) return *path + " is a folder, not an autostart entry; left alone";
            return "cannot remove " + *path + ": " + std::strerror(errno);
        }
        return std::nullopt;
    }

    gchar* dir = g_path_get_dirname(path->c_str());
    int made = g_mkdir_with_parents(dir, 0700);
    int mkdirErrno = errno;
    std::string dirName(dir);
    g_free(dir);
    if (made != 0) return "cannot create " + dirName + ": " + std::strerror(mkdirErrno);

    std::string text = autostartEntry(executable);
    GError* error = nullptr;
    // g_file_set_contents writes a temporary file and renames it, so a crash
    // never leaves half an entry behind.
    if (!g_file_set_contents(path->c_str(), text.data(), static_cast<gssize>(text.size()),
                             &error)) {
        std::string message = error->message;
        g_error_free(error);
        return message;
    }
    return std::nullopt;
}

}  // namespace varnelo::app
