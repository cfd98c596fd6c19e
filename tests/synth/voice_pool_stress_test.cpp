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
#include "synth/foley_render_callback.h"
#include "synth/music_render_callback.h"

using namespace varnelo::synth;
using varnelo::synth::testing::RenderOutput;

TEST(VoicePoolStress, OneProducerAndTheRendererShareEachPoolWithoutALock) {
    VoicePool music, foley;
    std::atomic<bool> stop{false};
    std::uint64_t musicNotes = 0, clicks = 0, renderCalls = 0;
    bool outputSane = true;

    // Short notes of every profile, so slots are freed and claimed again
    // thousands of times a second, often within one render call.
    std::thread producer([&] {
        for (std::uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            const std::int64_t profile = static_cast<std::int64_t>(i % 6) - 1;  // -1..4
            if (music.trigger(100.0 + i % 900, 0.1f, (i % 7) * 0.0004, profile, 3.0f, false) >= 0)
                ++musicNotes;
            if (foley.trigger(0.0, 0.22f, (i % 5) * 0.0003, profile, 220.0f, true) >= 0) ++clicks;
        }
    });

    std::thread renderer([&] {
        ClickNoise noise(7);
        RenderOutput musicOut(64), foleyOut(64);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
        while (std::chrono::steady_clock::now() < end) {
            renderMusicVoices(music, 64, musicOut.list);
            renderFoleyVoices(foley, noise, 64, foleyOut.list);
            ++renderCalls;
            // 16 voices at most, each at most its amplitude: 16 × 0.1 and
            // 16 × 0.22, times the gain 0.25.
            for (int i = 0; i < 64; ++i) {
                const float m = musicOut.channels[0][static_cast<std::size_t>(i)];
                const float f = foleyOut.channels[0][static_cast<std::size_t>(i)];
                if (!(std::fabs(m) <= 0.4f) || !(std::fabs(f) <= 0.88f)) outputSane = false;
            }
        }
        stop.store(true, std::memory_order_relaxed);
    });

    renderer.join();
    producer.join();

    EXPECT_TRUE(outputSane);
    EXPECT_GT(renderCalls, 100u);
    EXPECT_GT(musicNotes, 1000u);
    EXPECT_GT(clicks, 1000u);

    // Every note is short: a few more milliseconds of rendering free them all.
    ClickNoise noise(8);
    RenderOutput out(512);
    renderMusicVoices(music, 512, out.list);
    renderFoleyVoices(foley, noise, 512, out.list);
    EXPECT_FALSE(music.anyActive());
    EXPECT_FALSE(foley.anyActive());
}
