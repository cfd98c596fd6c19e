// SPDX-License-Identifier: GPL-3.0-or-later
// Settings: where the script keeps the user's choices between runs, and the
// switch for starting Varnelo at login.
//
//   getItem(key)              -> Promise<string | null>
//   setItem(key, value)       -> Promise<void>
//   removeItem(key)           -> Promise<void>
//   getStartAtLogin()         -> Promise<boolean>   the autostart entry's real state
//   setStartAtLogin(enabled)  -> Promise<boolean>   the state afterwards; rejects
//                                                   "autostart_failed" when it cannot
//
// Keys and values are strings (keys up to 256 bytes, values up to 64 KiB);
// anything else throws a TypeError in the script. The store is made at first
// use; a pending write is flushed when the host shuts down (quit, SIGTERM,
// SIGINT, the end of the session), before the process exits.

#include <memory>
#include <optional>
#include <string>

#include "app/autostart.h"
#include "app/bundle_location.h"
#include "host/native_module.h"
#include "platform/core/log.h"
#include "platform/settings/settings_store.h"

namespace varnelo::app {
namespace {

std::optional<std::string> checkKey(const host::Value& key) {
    if (key.asString().size() > platform::kMaxSettingsKeyBytes) {
        return "the key must be at most " + std::to_string(platform::kMaxSettingsKeyBytes) +
               " bytes of UTF-8, got " + std::to_string(key.asString().size());
    }
    if (!platform::isSettingsText(key.asString()))
        return std::string("the key must be Unicode text");
    return std::nullopt;
}

std::optional<std::string> checkValue(const host::Value& value) {
    const std::size_t size = value.asString().size();
    if (size > platform::kMaxSettingsValueBytes) {
        return "the value must be at most " + std::to_string(platform::kMaxSettingsValueBytes) +
               " bytes of UTF-8, got " + std::to_string(size);
    }
    if (!platform::isSettingsText(value.asString())) {
        return std::string("the value must be Unicode text");
    }
    return std::nullopt;
}

}  // namespace

class Settings final : public host::NativeModule {
  public:
    Settings() {
        exportCommand("getItem", &Settings::getItem);
        exportCommand("setItem", &Settings::setItem);
        exportCommand("removeItem", &Settings::removeItem);
        exportCommand("getStartAtLogin", &Settings::getStartAtLogin);
        exportCommand("setStartAtLogin", &Settings::setStartAtLogin);
        auto keyOnly = [](const std::vector<host::Value>& args) { return checkKey(args[0]); };
        checkArguments("getItem", keyOnly);
        checkArguments("removeItem", keyOnly);
        checkArguments("setItem", [](const std::vector<host::Value>& args) {
            if (auto bad = checkKey(args[0])) return bad;
            return checkValue(args[1]);
        });
    }

    // Thread: the command queue, for every command below.
    void getItem(const std::string& key, host::Promise promise) {
        auto value = store().getItem(key);
        promise.resolve(value ? host::Value(std::move(*value)) : host::Value(nullptr));
    }

    void setItem(const std::string& key, const std::string& value, host::Promise promise) {
        store().setItem(key, value);  // the limits were checked in the script's call
        promise.resolve();
    }

    void removeItem(const std::string& key, host::Promise promise) {
        store().removeItem(key);
        promise.resolve();
    }

    void getStartAtLogin(host::Promise promise) { promise.resolve(autostartEnabled()); }

    void setStartAtLogin(bool enabled, host::Promise promise) {
        std::string executable = executablePath();
        if (enabled && executable.empty()) {
            promise.reject("autostart_failed", "cannot tell where the running program is");
            return;
        }
        if (auto error = setAutostart(enabled, executable)) {
            platform::logLine("[Settings] Start at Login: " + *error);
            promise.reject("autostart_failed", *error);
            return;
        }
        promise.resolve(autostartEnabled());
    }

    // The host is shutting down: what the user chose last reaches the disk.
    // Thread: the command queue.
    void invalidate() override {
        if (store_) store_->flush();
    }

  private:
    platform::SettingsStore& store() {
        if (!store_) {
            store_ = std::make_unique<platform::SettingsStore>(
                platform::SettingsStore::defaultDirectory());
        }
        return *store_;
    }

    std::unique_ptr<platform::SettingsStore> store_;  // command queue only
};

static const host::ModuleRegistration<Settings> settingsRegistration{"Settings"};

}  // namespace varnelo::app
