// SPDX-License-Identifier: GPL-3.0-or-later
#include "synth/reverb.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "synth/units.h"

namespace varnelo::synth {
namespace {

struct RoomPreset {
    double decaySeconds;  // RT60 at low frequencies
    double trebleRatio;   // RT60 near the top of the band, as a share of decaySeconds
    double preDelaySeconds;
};

// Our own rooms for the platform's preset numbers. Only the decay, its tilt
// and the pre-delay change; the network's size stays, so no line is
// reallocated when a preset is loaded.
constexpr std::array<RoomPreset, 13> kPresets = {{
    {0.6, 0.50, 0.005},  // small room
    {0.9, 0.50, 0.008},  // medium room
    {1.4, 0.45, 0.012},  // large room
    {1.9, 0.40, 0.015},  // medium hall
    {2.6, 0.40, 0.020},  // large hall
    {1.8, 0.60, 0.000},  // plate
    {1.3, 0.45, 0.008},  // medium chamber
    {2.0, 0.45, 0.012},  // large chamber
    {6.0, 0.25, 0.030},  // cathedral: about 5.6 s at 1 kHz, 3 s at 4 kHz
    {1.6, 0.50, 0.012},  // large room 2
    {2.2, 0.40, 0.015},  // medium hall 2
    {2.4, 0.45, 0.015},  // medium hall 3
    {3.2, 0.40, 0.025},  // large hall 2
}};

constexpr double kMaxPreDelaySeconds = 0.05;

// Shortest and longest loop, in frames: 30 to 95 ms, a large room's spacing
// of reflections. Lengths are primes spread geometrically between them so no
// two loops share a period and the modes do not line up into a ring.
constexpr double kShortestLine = 1321.0;
constexpr double kLongestLine = 4201.0;

// Input diffusion: lengths in frames and gains of the four all-passes that
// smear an attack into a dense cloud before it enters the network.
constexpr std::array<std::uint32_t, 4> kDiffuserLengths = {211, 157, 557, 409};
constexpr std::array<float, 4> kDiffuserGains = {0.75f, 0.75f, 0.625f, 0.625f};

// Signs with which the input enters each loop and with which the left and
// right outputs read them: three mutually orthogonal bent sign patterns
// ((-1) to the power x0x1 + x2x3, plus a different linear term each), so the
// input reaches every loop equally after one mixing step and the two outputs
// share no component of the network.
constexpr std::array<float, 16> kInputSigns = {1, 1, 1, -1, 1,  1,  1,  -1,
                                               1, 1, 1, -1, -1, -1, -1, 1};
constexpr std::array<float, 16> kLeftSigns = {1, -1, 1, 1, -1, 1, -1, -1, 1, -1, 1, 1, 1, -1, 1, 1};
constexpr std::array<float, 16> kRightSigns = {1, 1, -1, 1, 1,  1,  -1, 1,
                                               1, 1, -1, 1, -1, -1, 1,  -1};

// The input's gain into each loop (1/4: the sixteen loops together take the
// input's energy once) and the output gain at the cathedral's decay. The
// latter keeps the wet tail's energy, summed over the whole impulse
// response, near a third of the input's, so that a long room adds space without
// pushing a normal mix past full scale.
constexpr float kInputGain = 0.25f;

// The sway of the loop lengths: up to 2 × kSwayDepth frames, at rates spread
// between kSlowestSway and kFastestSway so no two loops move together.
constexpr float kSwayDepth = 8.0f;
constexpr double kSlowestSway = 0.31;  // Hz
constexpr double kFastestSway = 1.13;  // Hz
constexpr double kOutputGainAtReference = 0.45;
constexpr double kReferenceDecaySeconds = 6.0;

bool isPrime(std::uint32_t n) {
    if (n < 2) return false;
    for (std::uint32_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) return false;
    }
    return true;
}

std::uint32_t primeAtOrAbove(std::uint32_t n) {
    while (!isPrime(n)) ++n;
    return n;
}

// Two stages of the fast Walsh-Hadamard transform across the loops, for
// every frame of a block: the four-point transform of the loops `first`,
// `first` + kStride, + 2 × kStride and + 3 × kStride, from `in` to `out`
// (which may be the same), times `scale`. Two stages in one pass read and
// write each value once instead of twice.
template <int kStride, typename Block>
inline void fourPointTransform(const Block& in, Block& out, int first, float scale) {
    auto& a = in[first];
    auto& b = in[first + kStride];
    auto& c = in[first + 2 * kStride];
    auto& d = in[first + 3 * kStride];
    for (std::size_t k = 0; k < a.size(); ++k) {
        const float sumAB = a[k] + b[k], differenceAB = a[k] - b[k];
        const float sumCD = c[k] + d[k], differenceCD = c[k] - d[k];
        out[first][k] = scale * (sumAB + sumCD);
        out[first + kStride][k] = scale * (differenceAB + differenceCD);
        out[first + 2 * kStride][k] = scale * (sumAB - sumCD);
        out[first + 3 * kStride][k] = scale * (differenceAB - differenceCD);
    }
}

// Fast Walsh-Hadamard transform of the 16 loops, frame by frame, from
// `loops` into `mixed`, scaled by 1/4 so it is orthogonal: the network's
// mixing keeps energy, only the loop filters take it away. The first pass
// mixes within groups of four neighbours and takes the scale (a power of
// two, so exact); the second mixes across the groups.
template <typename Block>
inline void mixHadamard(const Block& loops, Block& mixed) {
    for (int group = 0; group < 16; group += 4) fourPointTransform<1>(loops, mixed, group, 0.25f);
    for (int lane = 0; lane < 4; ++lane) fourPointTransform<4>(mixed, mixed, lane, 1.0f);
}

// The largest of a block's per-frame values, folded in halves so that the
// comparisons run as vectors. `values` is left changed.
template <std::size_t kSize>
inline float largest(std::array<float, kSize>& values) {
    static_assert(std::has_single_bit(kSize));
    for (std::size_t half = kSize / 2; half > 0; half /= 2) {
        for (std::size_t k = 0; k < half; ++k) values[k] = std::max(values[k], values[k + half]);
    }
    return values[0];
}

}  // namespace

Reverb::Reverb() {
    const std::uint32_t preDelaySize =
        std::bit_ceil(static_cast<std::uint32_t>(kMaxPreDelaySeconds * kSampleRate) + 1);
    preDelay_.assign(preDelaySize, 0.0f);
    preDelayMask_ = preDelaySize - 1;

    for (std::size_t i = 0; i < diffusers_.size(); ++i) {
        diffusers_[i].length = kDiffuserLengths[i];
        diffusers_[i].gain = kDiffuserGains[i];
        diffusers_[i].line.assign(kDiffuserLengths[i], 0.0f);
    }

    std::uint32_t longest = 0;
    for (int i = 0; i < kLineCount; ++i) {
        const double target =
            kShortestLine * std::pow(kLongestLine / kShortestLine, i / double(kLineCount - 1));
        lineLengths_[i] = primeAtOrAbove(static_cast<std::uint32_t>(target));
        longest = std::max(longest, lineLengths_[i]);
    }
    const std::uint32_t lineSize =
        std::bit_ceil(longest + static_cast<std::uint32_t>(2 * kSwayDepth) + 2);
    lineMask_ = lineSize - 1;
    lineStore_.assign(std::size_t{lineSize} * kLineCount, 0.0f);
    for (int i = 0; i < kLineCount; ++i) lines_[i] = lineStore_.data() + std::size_t{lineSize} * i;
    for (int i = 0; i < kLineCount; ++i) {
        const double rate = kSlowestSway + (kFastestSway - kSlowestSway) * ((i * 7) % kLineCount) /
                                               double(kLineCount - 1);
        const double blockStep = kTwoPi * rate / kSampleRate * kBlock;
        const double start = kTwoPi * i / kLineCount;
        swayCos_[i] = static_cast<float>(std::cos(start));
        swaySin_[i] = static_cast<float>(std::sin(start));
        swayStepCos_[i] = static_cast<float>(std::cos(blockStep));
        swayStepSin_[i] = static_cast<float>(std::sin(blockStep));
    }
    swayStartCos_ = swayCos_;
    swayStartSin_ = swaySin_;
    std::uint32_t longestBuffer = std::max(lineSize, preDelaySize);
    for (std::uint32_t length : kDiffuserLengths) longestBuffer = std::max(longestBuffer, length);
    gate_.setWindow(longestBuffer);

    applyPreset(preset_.load(std::memory_order_relaxed));
}

void Reverb::setWetDryMix(float percentWet) {
    wetDryMix_.store(std::clamp(percentWet, 0.0f, 100.0f), std::memory_order_relaxed);
}

void Reverb::loadFactoryPreset(int preset) {
    if (preset < 0 || preset >= static_cast<int>(kPresets.size())) return;
    preset_.store(preset, std::memory_order_relaxed);
}

void Reverb::applyPreset(int preset) {
    const RoomPreset& room = kPresets[static_cast<std::size_t>(preset)];
    // Jot's loop filters: a gain that gives each loop the decay time at DC,
    // and a one-pole low-pass whose pole makes the decay time at the top of
    // the band trebleRatio times shorter.
    const double trebleFactor = 1.0 - 1.0 / (room.trebleRatio * room.trebleRatio);
    for (int i = 0; i < kLineCount; ++i) {
        const double decibelsPerLoop = -60.0 * lineLengths_[i] / (kSampleRate * room.decaySeconds);
        const double gain = std::pow(10.0, decibelsPerLoop / 20.0);
        const double pole = std::log(10.0) / 4.0 * std::log10(gain) * trebleFactor;
        loopGain_[i] = static_cast<float>(gain * (1.0 - pole));
        loopPole_[i] = static_cast<float>(pole);
    }
    preDelayFrames_ = static_cast<std::uint32_t>(std::lround(room.preDelaySeconds * kSampleRate));
    outputGain_ = static_cast<float>(kOutputGainAtReference *
                                     std::sqrt(kReferenceDecaySeconds / room.decaySeconds));
    appliedPreset_ = preset;
}

void Reverb::render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                    float* right) {
    renderInput(timeStamp, frameCount, left, right);

    const int preset = preset_.load(std::memory_order_relaxed);
    if (preset != appliedPreset_) applyPreset(preset);

    const bool silentInput = isSilent(frameCount, left, right);
    if (!silentInput) {
        // Any sound wakes the room in this very pull.
        gate_.wake();
        runNetwork<false>(frameCount, left, right);
        return;
    }
    // An empty room answers silence with silence, already in the buffers.
    if (gate_.isQuiet()) return;
    const float peak = runNetwork<true>(frameCount, left, right);
    if (gate_.heardSilence(frameCount, peak)) {
        bool filtersQuiet = true;
        for (float state : loopState_) filtersQuiet = filtersQuiet && QuietGate::isInaudible(state);
        if (filtersQuiet) {
            clearTail();
            gate_.rest();
        }
    }
}

void Reverb::clearTail() {
    std::fill(preDelay_.begin(), preDelay_.end(), 0.0f);
    for (AllPass& ap : diffusers_) std::fill(ap.line.begin(), ap.line.end(), 0.0f);
    std::fill(lineStore_.begin(), lineStore_.end(), 0.0f);
    loopState_.fill(0.0f);
    swayCos_ = swayStartCos_;
    swaySin_ = swayStartSin_;
    blockFrame_ = kBlock;
}

void Reverb::startBlock() {
    static_assert(kShortestLine > kBlock + 1, "a block must read only what was written before it");
    const std::uint32_t lineSize = lineMask_ + 1;
    // Each read lies kSwayDepth × (1 + sin) beyond the loop's own length;
    // the block goes in a straight line from this sine to the next.
    alignas(16) Lanes from;
    alignas(16) Lanes slope;
    for (int i = 0; i < kLineCount; ++i) {
        const float c = swayCos_[i];
        const float sn = swaySin_[i];
        const float nextCos = c * swayStepCos_[i] - sn * swayStepSin_[i];
        const float nextSin = sn * swayStepCos_[i] + c * swayStepSin_[i];
        // The rotation rounds a little each time; setting the radius back
        // to 1 keeps the oscillators from growing or dying.
        const float radius = std::sqrt(nextCos * nextCos + nextSin * nextSin);
        swayCos_[i] = nextCos / radius;
        swaySin_[i] = nextSin / radius;
        from[i] = kSwayDepth * (1.0f + sn);
        slope[i] = kSwayDepth * (swaySin_[i] - sn) / static_cast<float>(kBlock);
    }

    alignas(16) BlockLanes loops;
    for (int i = 0; i < kLineCount; ++i) {
        // Frame k of the block reads between `back + k` and the frame before
        // it, `whole` frames beyond the loop's length, a fraction of the way
        // to the older one.
        const float* line = lines_[i];
        auto& reads = loops[i];
        const auto whole = static_cast<std::int32_t>(from[i]);  // sway ≥ 0: truncation floors
        const auto lastWhole =
            static_cast<std::int32_t>(from[i] + static_cast<float>(kBlock - 1) * slope[i]);
        const std::uint32_t back = lineIndex_ - lineLengths_[i] - static_cast<std::uint32_t>(whole);
        const std::uint32_t oldest = (back - 1) & lineMask_;
        if (whole == lastWhole && oldest + kBlock < lineSize) {
            // Nearly always: the whole part holds for the block and the
            // frames read lie in one run, so they are read as vectors.
            const float* far = line + oldest;
            const float* near = far + 1;
            for (std::uint32_t k = 0; k < kBlock; ++k) {
                const float sway = from[i] + static_cast<float>(k) * slope[i];
                const float fraction = sway - static_cast<float>(whole);
                reads[k] = near[k] + fraction * (far[k] - near[k]);
            }
        } else {
            // The sway crosses a whole frame, or the run wraps around the
            // line's end: the same reads, one frame at a time.
            for (std::uint32_t k = 0; k < kBlock; ++k) {
                const float sway = from[i] + static_cast<float>(k) * slope[i];
                const auto frameWhole = static_cast<std::int32_t>(sway);
                const float fraction = sway - static_cast<float>(frameWhole);
                const std::uint32_t at =
                    lineIndex_ + k - lineLengths_[i] - static_cast<std::uint32_t>(frameWhole);
                const float near = line[at & lineMask_];
                const float far = line[(at - 1) & lineMask_];
                reads[k] = near + fraction * (far - near);
            }
        }
    }

    // The loop filters. Each depends on its previous frame, so they run a
    // frame at a time, all sixteen side by side.
    alignas(16) const Lanes gain = loopGain_;
    alignas(16) const Lanes pole = loopPole_;
    alignas(16) Lanes state = loopState_;
    for (std::uint32_t k = 0; k < kBlock; ++k) {
        alignas(16) Lanes frame;
        for (int i = 0; i < kLineCount; ++i) frame[i] = loops[i][k];
        for (int i = 0; i < kLineCount; ++i) state[i] = gain[i] * frame[i] + pole[i] * state[i];
        for (int i = 0; i < kLineCount; ++i) loops[i][k] = state[i];
    }
    loopState_ = state;

    // The wet output: each channel reads the loops with its own signs.
    blockLeft_.fill(0.0f);
    blockRight_.fill(0.0f);
    for (int i = 0; i < kLineCount; ++i) {
        for (std::uint32_t k = 0; k < kBlock; ++k) {
            blockLeft_[k] += kLeftSigns[i] * loops[i][k];
            blockRight_[k] += kRightSigns[i] * loops[i][k];
        }
    }

    mixHadamard(loops, blockMix_);
    // The largest magnitude, kept per frame so that the comparisons run as
    // vectors rather than one by one.
    alignas(16) std::array<float, kBlock> peak{};
    for (const auto& loop : blockMix_) {
        for (std::uint32_t k = 0; k < kBlock; ++k) peak[k] = std::max(peak[k], std::abs(loop[k]));
    }
    blockMixPeak_ = largest(peak);
    blockFrame_ = 0;
}

void Reverb::finishBlock() {
    const std::uint32_t lineSize = lineMask_ + 1;
    const float* input = blockInput_.data();
    for (int i = 0; i < kLineCount; ++i) {
        const float inputWeight = kInputGain * kInputSigns[i];
        const float* mix = blockMix_[i].data();
        float* line = lines_[i];
        if (lineIndex_ + kBlock <= lineSize) {
            float* to = line + lineIndex_;
            for (std::uint32_t k = 0; k < kBlock; ++k) to[k] = mix[k] + inputWeight * input[k];
        } else {
            for (std::uint32_t k = 0; k < kBlock; ++k)
                line[(lineIndex_ + k) & lineMask_] = mix[k] + inputWeight * input[k];
        }
    }
    lineIndex_ = (lineIndex_ + kBlock) & lineMask_;
}

template <bool kTrackPeak>
float Reverb::runNetwork(std::uint32_t frameCount, float* left, float* right) {
    const float wet = wetDryMix() / 100.0f;
    const float dry = 1.0f - wet;
    const float wetGain = wet * outputGain_;

    // What these frames write into the lines is the mixing's share plus the
    // input's, so its magnitude is at most the sum of theirs. The peaks in
    // the diffusers and of their output are kept per frame of the block,
    // so that no comparison waits for the one before.
    alignas(16) std::array<float, kBlock> diffuserPeaks{};
    alignas(16) std::array<float, kBlock> inputPeaks{};
    float mixPeak = blockFrame_ < kBlock ? blockMixPeak_ : 0.0f;

    for (std::uint32_t n = 0; n < frameCount;) {
        if (blockFrame_ == kBlock) {
            startBlock();
            mixPeak = std::max(mixPeak, blockMixPeak_);
        }
        const std::uint32_t count = std::min(frameCount - n, kBlock - blockFrame_);

        // The diffused input, each stage over all these frames in turn.
        float* input = blockInput_.data() + blockFrame_;
        for (std::uint32_t k = 0; k < count; ++k) {
            // Pre-delay. A zero pre-delay reads the sample just written.
            preDelay_[preDelayIndex_] = 0.5f * (left[n + k] + right[n + k]);
            input[k] = preDelay_[(preDelayIndex_ - preDelayFrames_) & preDelayMask_];
            preDelayIndex_ = (preDelayIndex_ + 1) & preDelayMask_;
        }
        for (AllPass& ap : diffusers_) {
            // Every all-pass is longer than a block, so these frames fall in
            // at most two stretches of its line, neither feeding back into
            // itself: they run as vectors too.
            static_assert(*std::min_element(kDiffuserLengths.begin(), kDiffuserLengths.end()) >
                          kBlock);
            const float gain = ap.gain;  // a local, which the stores into the line leave alone
            for (std::uint32_t k = 0; k < count;) {
                const std::uint32_t stretch = std::min(count - k, ap.length - ap.index);
                float* line = ap.line.data() + ap.index;
                float* in = input + k;
                float* peaks = diffuserPeaks.data() + k;
                for (std::uint32_t j = 0; j < stretch; ++j) {
                    const float delayed = line[j];
                    const float v = in[j] + gain * delayed;
                    in[j] = delayed - gain * v;
                    line[j] = v;
                    if constexpr (kTrackPeak) peaks[j] = std::max(peaks[j], std::abs(v));
                }
                ap.index += stretch;
                if (ap.index == ap.length) ap.index = 0;
                k += stretch;
            }
        }
        if constexpr (kTrackPeak) {
            for (std::uint32_t k = 0; k < count; ++k)
                inputPeaks[k] = std::max(inputPeaks[k], std::abs(input[k]));
        }

        const float* outLeft = blockLeft_.data() + blockFrame_;
        const float* outRight = blockRight_.data() + blockFrame_;
        for (std::uint32_t k = 0; k < count; ++k) {
            left[n + k] = dry * left[n + k] + wetGain * outLeft[k];
            right[n + k] = dry * right[n + k] + wetGain * outRight[k];
        }
        n += count;
        blockFrame_ += count;
        if (blockFrame_ == kBlock) finishBlock();
    }
    if constexpr (kTrackPeak) {
        return std::max(largest(diffuserPeaks), mixPeak + kInputGain * largest(inputPeaks));
    }
    return 0.0f;
}

}  // namespace varnelo::synth
