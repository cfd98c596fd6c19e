// SPDX-License-Identifier: GPL-3.0-or-later
// What saving the user's choices costs: a burst of the menu's six items
// changed at once, written as one file (temporary file, fsync, rename, fsync
// of the folder) on the store's own thread. Each round times flush(), which
// hands the pending write to that thread and waits until it is on the disk.
// The folder is a fresh one under TMPDIR (or /tmp), on whatever disk that is.
//
// Ends with `settings.write_ms <median>` and `settings.write_ms.p90 <value>`.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/settings/settings_store.h"

int main() {
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    std::string pattern = (fs::temp_directory_path() / "varnelo-bench-settings-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    constexpr int kRounds = 40;
    std::vector<double> millis;
    {
        varnelo::platform::SettingsStore store((dir / "varnelo").string(), std::chrono::hours(1));
        for (int round = 0; round < kRounds; ++round) {
            const std::string n = std::to_string(round);
            store.setItem("soundPreset", std::to_string(round % 5));
            store.setItem("clickPreset", std::to_string(round % 4));
            store.setItem("clicksOn", round % 2 ? "true" : "false");
            store.setItem("musicVolume", "1" + n);
            store.setItem("clickVolume", "2" + n);
            store.setItem("stoppedByUser", round % 3 ? "true" : "false");
            const auto began = Clock::now();
            store.flush();
            millis.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        }
        if (store.writeCount() != static_cast<std::uint64_t>(kRounds)) {
            std::fprintf(stderr, "bench_settings: %llu writes for %d bursts\n",
                         static_cast<unsigned long long>(store.writeCount()), kRounds);
            return 1;
        }
    }
    fs::remove_all(dir);
    std::sort(millis.begin(), millis.end());
    std::printf("settings.write_ms %.3f\n", millis[millis.size() / 2]);
    std::printf("settings.write_ms.p90 %.3f\n", millis[millis.size() * 9 / 10]);
    return 0;
}
