// SPDX-License-Identifier: GPL-3.0-or-later
#include "composer/metronome_tick.h"

namespace varnelo::composer {

namespace {

struct ProfileNotes {
    float amplitude;
    float decayRate;
    double calmDuration;  // energy below 0.55
    double busyDuration;  // energy 0.55 or more
};

// Indexed by sound profile 0..3: triangle, square, sine with attack, two sines.
constexpr std::array<ProfileNotes, kMusicProfileCount> kProfileNotes = {{
    {0.22f, 6.5f, 0.6, 0.45},
    {0.16f, 8.0f, 0.5, 0.35},
    {0.24f, 1.0f, 3.0, 2.0},
    {0.22f, 3.5f, 1.5, 1.0},
}};

constexpr float kBassAmplitude = 0.32f;
// Held in single precision, then used as a double: 2.200000047683716 s.
constexpr double kBassDuration = static_cast<double>(2.2f);
constexpr float kIdleAmplitude = 0.08f;
constexpr double kIdleDuration = 3.5;
constexpr float kIdleDecayRate = 1.0f;

bool chance(RandomSource& random, std::uint32_t below) {
    return random.uniform(100) < below;
}

// A C++ remainder keeps the sign of its dividend, so the size is added before the second one: -1
// stays -1, becomes 9, and ends as 9.
std::int64_t wrapPosition(std::int64_t position) {
    const std::int64_t size = static_cast<std::int64_t>(kScale.size());
    return ((position % size) + size) % size;
}

}  // namespace

TickPlan composeTick(std::int64_t tick, float energy, std::int64_t soundProfile,
                     std::int64_t scaleIndex, RandomSource& random) {
    TickPlan plan;
    plan.scaleIndex = scaleIndex;
    if (soundProfile < 0 || soundProfile >= kMusicProfileCount) {
        plan.skippedNoMusic = true;
        return plan;
    }
    auto add = [&plan](const ComposedNote& note) { plan.notes[plan.noteCount++] = note; };

    if (energy == 0.0f) {
        // Now and then a soft low note, so silence is not quite silent.
        if (tick % 16 != 0) return plan;
        // Draws 0 to 14 go on, so 15 in 100 of these ticks sound.
        if (random.uniform(100) > 14) return plan;
        const std::uint32_t k = random.uniform(3);
        add({NoteRole::idle, kScale[k] * 0.5, kIdleAmplitude, kIdleDuration, soundProfile,
             kIdleDecayRate});
        return plan;
    }

    const ProfileNotes& params = kProfileNotes[static_cast<std::size_t>(soundProfile)];
    float amplitude = params.amplitude;
    const double duration = energy < 0.55f ? params.calmDuration : params.busyDuration;
    bool bass = false;
    bool harmony = false;
    if (energy < 0.25f) {
        if (tick % 4 != 0) return plan;
        amplitude = amplitude * 0.8f;
    } else if (energy < 0.55f) {
        if (tick % 2 != 0) return plan;
        bass = tick % 8 == 0;
    } else {
        // Bass takes remainder 0 and harmony remainder 2, so no tick carries both.
        bass = tick % 4 == 0;
        // The harmony draw comes first, before the melody's.
        if (tick % 4 == 2) harmony = chance(random, 70);
    }

    // The melody walks down one, stays or walks up one, wrapping around.
    const std::int64_t step = static_cast<std::int64_t>(random.uniform(3)) - 1;
    // The inner wrap accepts any stored index, and the 10 keeps the sum positive: index 0 with
    // step -1 gives 9.
    plan.scaleIndex = wrapPosition(wrapPosition(scaleIndex) + step + 10);
    double frequency = kScale[static_cast<std::size_t>(plan.scaleIndex)];
    // Only the sounding pitch doubles; the position stays, so the harmony below keeps its own
    // octave.
    if (energy > 0.7f && chance(random, 30)) frequency = frequency * 2;
    add({NoteRole::melody, frequency, amplitude, duration, soundProfile, params.decayRate});

    if (bass) {
        const std::uint32_t k = random.uniform(3);
        add({NoteRole::bass, kBassRoots[k] * 0.5, kBassAmplitude, kBassDuration, soundProfile,
             soundProfile == 2 ? 0.8f : 2.5f});
    }
    if (harmony) {
        // Two positions above the melody's new place; from 9 this wraps to 1, below the melody.
        const std::size_t position = static_cast<std::size_t>(wrapPosition(plan.scaleIndex + 2));
        add({NoteRole::harmony, kScale[position], amplitude * 0.65f, duration, soundProfile,
             params.decayRate});
    }
    return plan;
}

}  // namespace varnelo::composer
