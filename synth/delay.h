// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A feedback delay (echo): the input mixed with a delayed copy of itself,
// part of the delayed signal, gently low-passed, fed back into the line.

#include <atomic>
#include <cstdint>
#include <vector>

#include "synth/audio_node.h"
#include "synth/quiet_gate.h"

namespace varnelo::synth {

class Delay final : public AudioNode {
  public:
    // Allocates the delay lines (two seconds) here, never on the render
    // thread. Defaults: 1 s, 50 % feedback, 15 kHz low-pass, 100 % wet.
    // Thread: any.
    Delay();

    // Parameters may change at any time; the render thread reads them once
    // per pull. Values outside their range are clamped to it.
    // Thread: any. Real-time safe: yes.
    void setDelayTime(double seconds);    // 0 to 2 s
    void setFeedback(float percent);      // -100 to 100
    void setLowPassCutoff(float hertz);   // 10 Hz to half the sample rate
    void setWetDryMix(float percentWet);  // 0 to 100

    double delayTime() const { return delayTime_.load(std::memory_order_relaxed); }
    float feedback() const { return feedback_.load(std::memory_order_relaxed); }
    float lowPassCutoff() const { return lowPassCutoff_.load(std::memory_order_relaxed); }
    float wetDryMix() const { return wetDryMix_.load(std::memory_order_relaxed); }

    // The delay time in whole frames, as the line uses it.
    // Thread: any.
    std::uint32_t delayFrames() const;

    // Thread: the audio render thread only. Real-time safe: yes.
    void render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                float* right) override;

    // True while the line has gone quiet: silent input for longer than the
    // whole line, with every stored sample below QuietGate::kQuietLevel. The node then
    // writes silence without running the line, until the next non-zero input.
    // Thread: the audio render thread (or a test, between pulls).
    bool isQuiet() const { return gate_.isQuiet(); }

  private:
    // Runs the line over one pull; returns the largest magnitude written
    // into it when kTrackPeak (the input is silent), else 0.
    template <bool kTrackPeak>
    float runLine(std::uint32_t frameCount, float* left, float* right);

    // Each parameter: written by the owner, read by the render thread.
    std::atomic<double> delayTime_{1.0};
    std::atomic<float> feedback_{50.0f};
    std::atomic<float> lowPassCutoff_{15000.0f};
    std::atomic<float> wetDryMix_{100.0f};
    static_assert(std::atomic<double>::is_always_lock_free);
    static_assert(std::atomic<float>::is_always_lock_free);

    // Render thread only.
    struct Channel {
        std::vector<float> line;  // power-of-two length, indexed with mask_
        float lowPassState = 0.0f;
    };
    Channel channels_[2];
    std::uint32_t mask_ = 0;
    std::uint32_t writeIndex_ = 0;
    // Quiet once every slot of the line was rewritten below QuietGate::kQuietLevel.
    QuietGate gate_;
};

}  // namespace varnelo::synth
