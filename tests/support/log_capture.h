// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The log lines a test's code writes, kept instead of written while the
// capture lives; the log goes back to its usual outputs when it goes.
// Lines may come from any thread.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.h"

namespace varnelo::test {

class LogCapture {
  public:
    LogCapture() {
        platform::setLogSinkForTesting([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { platform::setLogSinkForTesting({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines written so far, in order.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // How many of the lines written so far contain `fragment`.
    std::size_t count(std::string_view fragment) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(lines_.begin(), lines_.end(), [fragment](const std::string& line) {
                return line.find(fragment) != std::string::npos;
            }));
    }

    // Forgets the lines written so far.
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace varnelo::test
