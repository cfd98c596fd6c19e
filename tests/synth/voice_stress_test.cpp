// SPDX-License-Identifier: GPL-3.0-or-later
// Two threads on the two pools, as in the running program: one triggers notes
// on each pool as fast as it can while the other renders both. Run under
// ThreadSanitizer (`make tsan`), which must find no race: the slots' plain
// fields are handed over only through their `active` flags.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include "render_output.h"
#include "synth/click_render_callback.h"
#include "synth/music_render_callback.h"
#include "tests/support/wait.h"

using namespace varnelo::synth;
using varnelo::synth::testing::RenderOutput;

TEST(VoicePoolStress, OneProducerAndTheRendererShareEachPoolWithoutALock) {
    using Clock = std::chrono::steady_clock;
    VoicePool music, clickPool;
    std::atomic<bool> stop{false};
    // Progress counters, read by this thread to decide when enough has
    // happened; they carry no data between the threads.
    std::atomic<std::uint64_t> musicNotes{0}, clicks{0}, renderCalls{0};
    std::atomic<bool> outputSane{true};

    // Short notes of every profile, so slots are freed and claimed again
    // thousands of times a second, often within one render call.
    std::thread producer([&] {
        for (std::uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            const std::int64_t profile = static_cast<std::int64_t>(i % 6) - 1;  // -1..4
            const bool note =
                music.trigger(100.0 + i % 900, 0.1f, (i % 7) * 0.0004, profile, 3.0f, false) >= 0;
            const bool click =
                clickPool.trigger(0.0, 0.22f, (i % 5) * 0.0003, profile, 220.0f, true) >= 0;
            if (note) musicNotes.fetch_add(1, std::memory_order_relaxed);
            if (click) clicks.fetch_add(1, std::memory_order_relaxed);
            // Both pools full: let the renderer have the core if it shares one.
            if (!note && !click) std::this_thread::yield();
        }
    });

    std::thread renderer([&] {
        ClickNoise noise(7);
        RenderOutput musicOut(64), clickOut(64);
        while (!stop.load(std::memory_order_relaxed)) {
            renderMusicVoices(music, 64, musicOut.buffers());
            renderClickVoices(clickPool, noise, 64, clickOut.buffers());
            renderCalls.fetch_add(1, std::memory_order_relaxed);
            // 16 voices at most, each at most its amplitude: 16 × 0.1 and
            // 16 × 0.22, times the gain 0.25.
            for (std::size_t i = 0; i < 64; ++i) {
                if (!(std::fabs(musicOut.channels[0][i]) <= 0.4f) ||
                    !(std::fabs(clickOut.channels[0][i]) <= 0.88f))
                    outputSane.store(false, std::memory_order_relaxed);
            }
        }
    });

    // At least a second, and enough traffic on both pools whatever else the
    // machine is doing; the deadline only stops a stuck run.
    const auto start = Clock::now();
    auto enough = [&] {
        return Clock::now() - start >= std::chrono::seconds(1) &&
               musicNotes.load(std::memory_order_relaxed) >= 2000 &&
               clicks.load(std::memory_order_relaxed) >= 2000 &&
               renderCalls.load(std::memory_order_relaxed) >= 200;
    };
    varnelo::test::waitUntil(enough, std::chrono::seconds(60));
    stop.store(true, std::memory_order_relaxed);
    renderer.join();
    producer.join();

    EXPECT_TRUE(enough()) << musicNotes.load() << " notes, " << clicks.load() << " clicks, "
                          << renderCalls.load() << " render calls";
    EXPECT_TRUE(outputSane.load());

    // Every note is short: a few more milliseconds of rendering free them all.
    ClickNoise noise(8);
    RenderOutput out(512);
    renderMusicVoices(music, 512, out.buffers());
    renderClickVoices(clickPool, noise, 512, out.buffers());
    EXPECT_FALSE(music.anyActive());
    EXPECT_FALSE(clickPool.anyActive());
}
