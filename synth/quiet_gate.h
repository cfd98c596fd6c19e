// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// When an effect with memory (an echo line, a room) may stop running: once
// its input has been silent for longer than everything it holds and all it
// wrote in that time was inaudible, it empties itself and rests, writing
// silence without running, until the next sound wakes it. An idle graph
// then costs next to nothing, and the next sound starts from true silence,
// as in a new effect.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace varnelo::synth {

class QuietGate {
  public:
    // A sample smaller than this (about -180 dB) counts as silence.
    static constexpr float kQuietLevel = 1e-9f;

    // Whether a sample, or a filter's state, is below kQuietLevel.
    // Thread: any. Real-time safe: yes.
    static bool isInaudible(float value) { return std::abs(value) < kQuietLevel; }

    // The effect may rest once more than `window` quiet frames have passed
    // in a row: enough that every sample it holds was written during them
    // (its longest buffer's length less one, or more).
    // Thread: the effect's owner, before the first pull.
    void setWindow(std::uint32_t window) { window_ = window; }

    // True while resting: the effect writes silence without running.
    // Thread: the audio render thread (or a test, between pulls).
    bool isQuiet() const { return quiet_; }

    // A pull with sound in its input: the effect runs again, from this pull.
    // Thread: the audio render thread. Real-time safe: yes.
    void wake() {
        quiet_ = false;
        quietFrames_ = 0;
    }

    // Counts a pull of `frameCount` frames of silent input in which the
    // effect wrote nothing larger than `peak`. True once more than the
    // window of such frames have passed in a row: the effect may then empty
    // itself and rest(), if its filters are quiet too.
    // Thread: the audio render thread. Real-time safe: yes.
    bool heardSilence(std::uint32_t frameCount, float peak) {
        quietFrames_ = peak < kQuietLevel ? std::min(quietFrames_ + frameCount, window_ + 1) : 0;
        return quietFrames_ > window_;
    }

    // The effect has emptied itself: rest until the next wake().
    // Thread: the audio render thread. Real-time safe: yes.
    void rest() { quiet_ = true; }

  private:
    // Render thread only (and the owner before the first pull).
    std::uint32_t window_ = 0;
    // Frames in a row of silent input during which nothing at or above
    // kQuietLevel was written.
    std::uint32_t quietFrames_ = 0;
    bool quiet_ = false;
};

}  // namespace varnelo::synth
