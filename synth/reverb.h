// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A room reverb: a pre-delay, a chain of diffusing all-passes, then a
// sixteen-line feedback delay network whose loop filters make the highs die
// away sooner than the lows. Left and right read the network with different
// sign patterns, so the two channels of the tail are decorrelated. Each
// loop's length sways slowly by a few frames, which smears the network's
// resonances over time: a held tone does not lock onto a few modes and ring,
// nor sit much louder on one side than on the other.

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "synth/audio_node.h"
#include "synth/quiet_gate.h"

namespace varnelo::synth {

// The factory presets, numbered as the common platform reverb numbers them.
enum class ReverbPreset : int {
    smallRoom = 0,
    mediumRoom = 1,
    largeRoom = 2,
    mediumHall = 3,
    largeHall = 4,
    plate = 5,
    mediumChamber = 6,
    largeChamber = 7,
    cathedral = 8,
    largeRoom2 = 9,
    mediumHall2 = 10,
    mediumHall3 = 11,
    largeHall2 = 12,
};

class Reverb final : public AudioNode {
  public:
    static constexpr int kLineCount = 16;

    // Allocates every line here, never on the render thread. Starts with the
    // medium hall preset at 100 % wet.
    // Thread: any.
    Reverb();

    // Percent of reverberated signal in the output, 0 to 100 (clamped);
    // loading a preset leaves it alone.
    // Thread: any. Real-time safe: yes.
    void setWetDryMix(float percentWet);
    float wetDryMix() const { return wetDryMix_.load(std::memory_order_relaxed); }

    // Selects one of the factory rooms (ReverbPreset); an unknown number is
    // ignored. The render thread applies it at the start of its next pull;
    // the loops' decay changes from their next block of 32 frames.
    // Thread: any. Real-time safe: yes.
    void loadFactoryPreset(int preset);
    int factoryPreset() const { return preset_.load(std::memory_order_relaxed); }

    // Thread: the audio render thread only. Real-time safe: yes.
    void render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                float* right) override;

    // True while the room has gone quiet: silent input for longer than its
    // longest line, with every stored sample below QuietGate::kQuietLevel. The node then
    // writes silence without running the network, until the next non-zero
    // input.
    // Thread: the audio render thread (or a test, between pulls).
    bool isQuiet() const { return gate_.isQuiet(); }

  private:
    struct AllPass {
        std::vector<float> line;
        std::uint32_t length = 0;
        std::uint32_t index = 0;
        float gain = 0.0f;
    };

    // Recomputes the loop gains and filters for `preset`.
    // Thread: the audio render thread. Real-time safe: yes (no allocation).
    void applyPreset(int preset);

    // Runs the network over one pull; returns, when kTrackPeak (the input is
    // silent), a bound on the largest magnitude written or still to be
    // written into any line for these frames, else 0.
    // Thread: the audio render thread. Real-time safe: yes.
    template <bool kTrackPeak>
    float runNetwork(std::uint32_t frameCount, float* left, float* right);

    // Empties every line and filter and puts the sway back where a new
    // room starts it, so the next sound rings exactly as in a new room.
    // Thread: the audio render thread. Real-time safe: yes (no allocation).
    void clearTail();

    // Runs the loops over the next block of kBlock frames as far as they do
    // not depend on the block's input: advances the sway, reads every
    // loop's delay, filters, and makes the block's wet output and what the
    // mixing sends back into each loop.
    // Thread: the audio render thread. Real-time safe: yes.
    void startBlock();

    // Adds the block's input to what goes back into each loop and writes
    // it into the lines.
    // Thread: the audio render thread. Real-time safe: yes.
    void finishBlock();

    // Written by the owner, read by the render thread.
    std::atomic<float> wetDryMix_{100.0f};
    std::atomic<int> preset_{static_cast<int>(ReverbPreset::mediumHall)};

    // One value per loop.
    using Lanes = std::array<float, kLineCount>;

    // The network runs a block of this many frames at a time, one loop at a
    // time, each step over the whole block. That is possible because every
    // loop is far longer than a block: what the loops read during a block
    // was written before it began, and what they write is read only in a
    // later block. The steps then work on runs of frames, as vectors.
    // The sway's oscillators also advance once per block; in between, each
    // read position moves in a straight line. At the fastest sway the offset
    // changes by less than 0.05 frame per block, and the straight line
    // departs from the sine by less than 1e-4 frame.
    static constexpr std::uint32_t kBlock = 32;
    using BlockLanes = std::array<std::array<float, kBlock>, kLineCount>;  // [loop][frame]

    // Render thread only (and the constructor).
    int appliedPreset_ = -1;
    std::vector<float> preDelay_;
    std::uint32_t preDelayMask_ = 0;
    std::uint32_t preDelayIndex_ = 0;
    std::uint32_t preDelayFrames_ = 0;
    std::array<AllPass, 4> diffusers_;
    // The sixteen loops' lines, one after another in one allocation.
    std::vector<float> lineStore_;
    std::array<float*, kLineCount> lines_{};
    std::array<std::uint32_t, kLineCount> lineLengths_{};
    std::uint32_t lineMask_ = 0;
    std::uint32_t lineIndex_ = 0;  // where the current block's first frame is written
    Lanes loopGain_{};             // g × (1 − b): DC gain of the loop filter
    Lanes loopPole_{};             // b: the one-pole filter's pole
    Lanes loopState_{};
    // Slow sine oscillators (cosine, sine pairs, rotated once per block)
    // that sway each loop's length by a few frames.
    Lanes swayCos_{};
    Lanes swaySin_{};
    Lanes swayStepCos_{};  // the rotation over one whole block
    Lanes swayStepSin_{};
    Lanes swayStartCos_{};
    Lanes swayStartSin_{};
    // The current block: its wet output per frame before the output gain,
    // what the mixing sends back into each loop (the block's input is still
    // to be added), the largest magnitude of the latter, and the diffused
    // input so far.
    alignas(16) std::array<float, kBlock> blockLeft_{};
    alignas(16) std::array<float, kBlock> blockRight_{};
    alignas(16) BlockLanes blockMix_{};
    float blockMixPeak_ = 0.0f;
    alignas(16) std::array<float, kBlock> blockInput_{};
    std::uint32_t blockFrame_ = kBlock;  // frames done in the block; a full block starts anew
    float outputGain_ = 0.0f;
    // Quiet once more frames than the longest buffer holds passed with
    // nothing at or above QuietGate::kQuietLevel written into the network (judged by
    // runNetwork's bound, which also covers the current block).
    QuietGate gate_;
};

}  // namespace varnelo::synth
