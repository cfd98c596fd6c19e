// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/delay.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "synth/units.h"

namespace varnelo::synth {
namespace {

constexpr double kMaxDelaySeconds = 2.0;

}  // namespace

Delay::Delay() {
    const auto longest = static_cast<std::uint32_t>(kMaxDelaySeconds * kSampleRate) + 1;
    const std::uint32_t size = std::bit_ceil(longest);
    mask_ = size - 1;
    for (Channel& channel : channels_) channel.line.assign(size, 0.0f);
    gate_.setWindow(mask_);  // more than mask_ frames: every slot rewritten
}

void Delay::setDelayTime(double seconds) {
    delayTime_.store(std::clamp(seconds, 0.0, kMaxDelaySeconds), std::memory_order_relaxed);
}

void Delay::setFeedback(float percent) {
    feedback_.store(std::clamp(percent, -100.0f, 100.0f), std::memory_order_relaxed);
}

void Delay::setLowPassCutoff(float hertz) {
    const auto nyquist = static_cast<float>(kSampleRate / 2.0);
    lowPassCutoff_.store(std::clamp(hertz, 10.0f, nyquist), std::memory_order_relaxed);
}

void Delay::setWetDryMix(float percentWet) {
    wetDryMix_.store(std::clamp(percentWet, 0.0f, 100.0f), std::memory_order_relaxed);
}

std::uint32_t Delay::delayFrames() const {
    // A zero delay would read the frame about to be written; one frame is
    // the shortest the line can echo.
    const auto frames = static_cast<std::uint32_t>(std::lround(delayTime() * kSampleRate));
    return std::max<std::uint32_t>(frames, 1);
}

void Delay::render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                   float* right) {
    renderInput(timeStamp, frameCount, left, right);

    const bool silentInput = isSilent(frameCount, left, right);
    if (!silentInput) {
        // Any sound wakes the line in this very pull.
        gate_.wake();
        runLine<false>(frameCount, left, right);
        return;
    }
    if (gate_.isQuiet()) {
        // An empty line echoes nothing, and the input is silence already.
        writeIndex_ = (writeIndex_ + frameCount) & mask_;
        return;
    }
    const float peak = runLine<true>(frameCount, left, right);
    const bool filtersQuiet = QuietGate::isInaudible(channels_[0].lowPassState) &&
                              QuietGate::isInaudible(channels_[1].lowPassState);
    if (gate_.heardSilence(frameCount, peak) && filtersQuiet) {
        // Every slot of the line was rewritten below the threshold: what is
        // left is inaudible. Empty it once, so that the next sound starts
        // from true silence, as on a new line.
        for (Channel& channel : channels_) {
            std::fill(channel.line.begin(), channel.line.end(), 0.0f);
            channel.lowPassState = 0.0f;
        }
        gate_.rest();
    }
}

template <bool kTrackPeak>
float Delay::runLine(std::uint32_t frameCount, float* left, float* right) {
    // One snapshot of the parameters per pull.
    const std::uint32_t delay = delayFrames();
    const float feedbackGain = feedback() / 100.0f;
    const float wet = wetDryMix() / 100.0f;
    const float dry = 1.0f - wet;
    // One-pole low-pass in the feedback path: each trip round the line
    // loses a little treble, as tape and analogue echoes do.
    const auto lowPass =
        static_cast<float>(1.0 - std::exp(-kTwoPi * lowPassCutoff() / kSampleRate));

    float* const io[2] = {left, right};
    float peak = 0.0f;
    std::uint32_t write = writeIndex_;
    for (int c = 0; c < 2; ++c) {
        Channel& channel = channels_[c];
        float* samples = io[c];
        float* line = channel.line.data();
        float state = channel.lowPassState;
        write = writeIndex_;
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            const float input = samples[i];
            const float delayed = line[(write - delay) & mask_];
            state += lowPass * (delayed - state);
            const float written = input + feedbackGain * state;
            line[write] = written;
            if constexpr (kTrackPeak) peak = std::max(peak, std::abs(written));
            samples[i] = dry * input + wet * delayed;
            write = (write + 1) & mask_;
        }
        channel.lowPassState = state;
    }
    writeIndex_ = write;
    return peak;
}

}  // namespace varnelo::synth
