// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The user's remembered choices: string items in one JSON file,
// settings.json in a folder of its own (the user's configuration folder's
// "varnelo"). The file is read once, at first use. Changes are written on a
// thread of the store's own, a burst of them as one write after a short
// pause, and atomically: a temporary file in the same folder, flushed to the
// disk, renamed over the old one, and the folder flushed too, so a crash or a
// power cut leaves the old file or the new one, never a mix. The file is
// private to the user (0600, its folder 0700).
//
// A file that cannot be read or parsed is moved aside as
// settings.json.bad-<UTC time>, said once in the log, and the store starts
// empty; the next change writes a good file. A write that fails is logged and
// the items stay in memory; the next change tries again.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/settings/settings_json.h"

namespace varnelo::platform {

class SerialQueue;

// Limits on one item, in bytes of UTF-8.
inline constexpr std::size_t kMaxSettingsKeyBytes = 256;
inline constexpr std::size_t kMaxSettingsValueBytes = 64 * 1024;

class SettingsStore {
  public:
    // How long a change waits for more before it is written.
    static constexpr std::chrono::milliseconds kDefaultCoalesceDelay{300};

    // A store for `directory`/settings.json; touches nothing until first use.
    // `now` gives the UTC time used in a bad file's new name (tests fix it).
    // Thread: any.
    explicit SettingsStore(std::string directory,
                           std::chrono::milliseconds coalesceDelay = kDefaultCoalesceDelay,
                           std::function<std::time_t()> now = {});
    // Writes a pending change first.
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The user's folder: g_get_user_config_dir()/varnelo, that is
    // XDG_CONFIG_HOME/varnelo when it is an absolute path and
    // ~/.config/varnelo otherwise.
    // Thread: any.
    static std::string defaultDirectory();

    // The item, or none. Reads the file on the first call of any kind.
    // Thread: any. Blocking: the first call reads the file.
    std::optional<std::string> getItem(std::string_view key);
    // Sets or removes an item and schedules a write. A key or value beyond
    // the limits, or not UTF-8, is refused (false) and nothing changes.
    // Thread: any.
    bool setItem(std::string_view key, std::string_view value);
    void removeItem(std::string_view key);

    // Writes a pending change now, and returns once it and any write under
    // way are on the disk (or failed).
    // Thread: any but the store's own writer. Blocking: yes.
    void flush();

    // The path of the settings file.
    const std::string& path() const { return path_; }

    // How many times the file was written (successfully) since the store
    // was made.
    // Thread: any.
    std::uint64_t writeCount() const;

  private:
    void loadOnce();       // with mutex_ held
    void scheduleWrite();  // with mutex_ held
    void writePending();   // on the writer thread

    std::string directory_;
    std::string path_;
    std::chrono::milliseconds coalesceDelay_;
    std::function<std::time_t()> now_;

    mutable std::mutex mutex_;
    bool loaded_ = false;
    SettingsMap items_;
    bool dirty_ = false;                // items_ differ from the file
    bool writeScheduled_ = false;       // a delayed write is queued...
    std::uint64_t scheduledWrite_ = 0;  // ...under this id
    std::uint64_t writes_ = 0;
    std::string lastWriteError_;  // writer thread only: to log a failure once

    std::unique_ptr<SerialQueue> writer_;  // last: its thread goes first
};

}  // namespace varnelo::platform
