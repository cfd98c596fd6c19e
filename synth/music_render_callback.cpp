#include "synth/music_render_callback.h"

#include <cmath>

#include "synth/render_callback_output.h"

namespace varnelo::synth {

namespace {

struct WaveAndEnvelope {
    double value;
    double envelope;
};

// p and a are the phase and age before this frame's update.
WaveAndEnvelope shape(const Voice& voice, double p, double a) {
    const double decay = static_cast<double>(voice.decayRate);
    switch (voice.profile) {
        case 0: {  // triangle
            const double d = p / kTwoPi;
            const double v = d < 0.25 ? 4 * d : (d < 0.75 ? 2 - 4 * d : 4 * d - 4);
            return {v, std::exp(-decay * a)};
        }
        case 1:  // square; p == π already belongs to the low half
            return {p < kPi ? 0.4 : -0.4, std::exp(-decay * a)};
        case 2:  // sine with a linear attack that meets the decay at 1
            return {std::sin(p), a < 0.25 ? 4 * a : std::exp(-decay * (a - 0.25))};
        case 3:  // both partials ride the one wrapped phase
            return {0.6 * std::sin(p) + 0.4 * std::sin(2.001 * p), std::exp(-decay * a)};
        default:
            return {0.0, 1.0};
    }
}

}  // namespace

void renderMusicVoices(VoicePool& voices, std::uint32_t frameCount, AudioBufferList& buffers) {
    const detail::RenderOutput out = detail::RenderOutput::of(buffers);
    // Nothing sounding: a note triggered during this call starts with the
    // next one, which the pool protocol allows (a note starts at whichever
    // frame first sees its flag).
    if (!voices.anyActive()) {
        out.fillZero(frameCount);
        return;
    }
    for (std::uint32_t frame = 0; frame < frameCount; ++frame) {
        float sum = 0.0f;
        for (std::size_t slot = 0; slot < VoicePool::kSize; ++slot) {
            Voice& voice = voices[slot];
            if (!voice.active.load(std::memory_order_acquire)) continue;
            const double p = voice.phase;
            const double a = voice.age;
            const WaveAndEnvelope w = shape(voice, p, a);
            // The running sum stays 32-bit; each voice is added in 64-bit.
            sum = static_cast<float>(static_cast<double>(sum) +
                                     (static_cast<double>(voice.amplitude) * w.value) * w.envelope);
            double nextPhase = p + voice.phaseIncrement;
            if (nextPhase > kTwoPi) nextPhase -= kTwoPi;
            voice.phase = nextPhase;
            const double nextAge = a + kFrameTime;
            voice.age = nextAge;
            // The voice was heard in this frame; the flag is our last access.
            if (nextAge > voice.duration) voice.active.store(false, std::memory_order_release);
        }
        out.write(frame, sum * 0.25f);
    }
}

}  // namespace varnelo::synth
