// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/settings/settings_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>

#include "platform/core/log.h"
#include "platform/core/serial_queue.h"

namespace varnelo::platform {
namespace {

constexpr const char* kFileName = "settings.json";
// Temporary files start with this; a write killed half way leaves one,
// which the next load clears away.
constexpr const char* kTemporaryPrefix = ".settings.json.";
constexpr const char* kLogPrefix = "[Settings] ";

std::string errnoText(int error) {
    return std::strerror(error);
}

// The whole file, or why it could not be read. A missing file is neither.
struct ReadResult {
    bool missing = false;
    std::optional<std::string> text;
    std::string error;
};

ReadResult readWhole(const std::string& path) {
    ReadResult result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file, or no folder to hold one (a file stands where it would be):
        // nothing was saved.
        if (errno == ENOENT || errno == ENOTDIR) {
            result.missing = true;
        } else {
            result.error = errnoText(errno);
        }
        return result;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.error = errnoText(errno);
            ::close(fd);
            return result;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.text = std::move(text);
    return result;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Removes temporary files that a killed write left behind.
void removeLeftovers(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    const std::size_t prefixLength = std::strlen(kTemporaryPrefix);
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, kTemporaryPrefix, prefixLength) == 0) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

// Writes `text` to `path` through a temporary file in the same folder.
// Returns an error message, or nothing on success.
std::optional<std::string> replaceFile(const std::string& directory, const std::string& path,
                                       const std::string& text) {
    if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) {
        return "cannot create the folder " + directory + ": " + errnoText(errno);
    }
    std::string temporary = directory + "/" + kTemporaryPrefix + "XXXXXX";
    // mkostemp makes the file 0600 whatever the umask.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return "cannot write in " + directory + ": " + errnoText(errno);
    auto fail = [&](const std::string& what) -> std::optional<std::string> {
        const std::string message = what + " " + temporary + ": " + errnoText(errno);
        ::close(fd);
        ::unlink(temporary.c_str());
        return message;
    };
    if (!writeAll(fd, text)) return fail("cannot write");
    if (::fsync(fd) != 0) return fail("cannot flush");
    if (::close(fd) != 0) {
        const std::string message = "cannot write " + temporary + ": " + errnoText(errno);
        ::unlink(temporary.c_str());
        return message;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string message = "cannot replace " + path + ": " + errnoText(errno);
        ::unlink(temporary.c_str());
        return message;
    }
    // The rename itself is on the disk only once the folder is.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return std::nullopt;
}

std::string utcStamp(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

}  // namespace

SettingsStore::SettingsStore(std::string directory, std::chrono::milliseconds coalesceDelay,
                             std::function<std::time_t()> now)
    : directory_(std::move(directory)),
      path_(directory_ + "/" + kFileName),
      coalesceDelay_(coalesceDelay),
      now_(now ? std::move(now) : [] { return std::time(nullptr); }),
      writer_(std::make_unique<SerialQueue>("settings")) {}

SettingsStore::~SettingsStore() {
    flush();
    writer_.reset();
}

std::string SettingsStore::defaultDirectory() {
    // GLib hands back XDG_CONFIG_HOME even when it is relative, which the
    // base directory rules say to ignore: it would put the file under
    // whatever folder the program was started in.
    const char* config = g_get_user_config_dir();
    gchar* fallback = nullptr;
    if (!g_path_is_absolute(config)) {
        fallback = g_build_filename(g_get_home_dir(), ".config", nullptr);
        config = fallback;
    }
    gchar* dir = g_build_filename(config, "varnelo", nullptr);
    g_free(fallback);
    std::string result(dir);
    g_free(dir);
    return result;
}

void SettingsStore::loadOnce() {
    if (loaded_) return;
    loaded_ = true;
    removeLeftovers(directory_);
    ReadResult read = readWhole(path_);
    if (read.missing) return;
    std::string problem;
    if (read.text) {
        DecodedSettings decoded = decodeSettings(*read.text);
        if (decoded.items) {
            items_ = std::move(*decoded.items);
            return;
        }
        problem = "cannot be parsed (" + decoded.error + ")";
    } else {
        problem = "cannot be read (" + read.error + ")";
    }
    // Keep the user's file for a look, out of the way of the next write.
    const std::string aside = path_ + ".bad-" + utcStamp(now_());
    if (::rename(path_.c_str(), aside.c_str()) == 0) {
        logLine(std::string(kLogPrefix) + path_ + " " + problem + "; moved aside as " + aside +
                ", starting with no saved choices");
    } else {
        logLine(std::string(kLogPrefix) + path_ + " " + problem + " and cannot be moved aside (" +
                errnoText(errno) + "); starting with no saved choices");
    }
}

std::optional<std::string> SettingsStore::getItem(std::string_view key) {
    std::lock_guard lock(mutex_);
    loadOnce();
    auto found = items_.find(key);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

bool SettingsStore::setItem(std::string_view key, std::string_view value) {
    if (key.size() > kMaxSettingsKeyBytes || value.size() > kMaxSettingsValueBytes ||
        !isSettingsText(key) || !isSettingsText(value)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    loadOnce();
    auto found = items_.find(key);
    if (found != items_.end() && found->second == value) return true;  // nothing to write
    items_.insert_or_assign(std::string(key), std::string(value));
    scheduleWrite();
    return true;
}

void SettingsStore::removeItem(std::string_view key) {
    std::lock_guard lock(mutex_);
    loadOnce();
    auto found = items_.find(key);
    if (found == items_.end()) return;
    items_.erase(found);
    scheduleWrite();
}

void SettingsStore::scheduleWrite() {
    dirty_ = true;
    if (writeScheduled_) return;
    writeScheduled_ = true;
    scheduledWrite_ =
        writer_->postAt(SerialQueue::Clock::now() + coalesceDelay_, [this] { writePending(); });
}

void SettingsStore::writePending() {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        writeScheduled_ = false;
        if (!dirty_) return;
        dirty_ = false;
        text = encodeSettings(items_);
    }
    if (auto error = replaceFile(directory_, path_, text)) {
        // Once per trouble: a folder that stays unwritable would otherwise
        // say the same at every choice.
        if (*error != lastWriteError_) {
            logLine(std::string(kLogPrefix) + "cannot save the choices: " + *error +
                    "; they last until Varnelo quits");
        }
        lastWriteError_ = *error;
        return;
    }
    if (!lastWriteError_.empty()) {
        logLine(std::string(kLogPrefix) + "saved the choices to " + path_ + " again");
        lastWriteError_.clear();
    }
    std::lock_guard lock(mutex_);
    ++writes_;
}

void SettingsStore::flush() {
    {
        // The write happens now instead, and a later change starts a new pause.
        std::lock_guard lock(mutex_);
        if (writeScheduled_ && writer_->cancel(scheduledWrite_)) writeScheduled_ = false;
    }
    std::promise<void> done;
    auto written = done.get_future();
    writer_->post([this, &done] {
        writePending();
        done.set_value();
    });
    written.wait();
}

std::uint64_t SettingsStore::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace varnelo::platform
