#include "synth/audio_unit_reverb.h"

#include <algorithm>
#include <bit>
#include <cmath>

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

// One stage of the fast Walsh-Hadamard transform: sums and differences of
// the values kWidth apart. For a width of four or eight that pairs whole
// groups of four, which the compiler turns into vector additions.
template <int kWidth>
inline void butterflies(std::array<float, 16>& v) {
    for (int start = 0; start < 16; start += 2 * kWidth) {
        for (int i = start; i < start + kWidth; ++i) {
            const float a = v[i];
            const float b = v[i + kWidth];
            v[i] = a + b;
            v[i + kWidth] = a - b;
        }
    }
}

// In-place fast Walsh-Hadamard transform of 16 values, scaled by 1/4 so it
// is orthogonal: the network's mixing keeps energy, only the loop filters
// take it away. The stages within a group of four are written as one
// four-point transform per group: as two more butterfly stages the second
// would read back, whole, a group the first had stored in halves, which
// stalls the processor on every frame.
inline void mixHadamard(std::array<float, 16>& v) {
    butterflies<8>(v);
    butterflies<4>(v);
    for (int g = 0; g < 16; g += 4) {
        const float s0 = v[g] + v[g + 1], d0 = v[g] - v[g + 1];
        const float s1 = v[g + 2] + v[g + 3], d1 = v[g + 2] - v[g + 3];
        v[g] = s0 + s1;
        v[g + 1] = d0 + d1;
        v[g + 2] = s0 - s1;
        v[g + 3] = d0 - d1;
    }
    for (float& x : v) x *= 0.25f;
}

// The sum of sign[i] × v[i], added in four interleaved partial sums (lane j
// takes i = j, j + 4, j + 8, j + 12) so that the additions run four at a time.
inline float signedSum(const std::array<float, 16>& sign, const std::array<float, 16>& v) {
    std::array<float, 4> partial{};
    for (int i = 0; i < 16; i += 4) {
        for (int j = 0; j < 4; ++j) partial[j] += sign[i + j] * v[i + j];
    }
    return (partial[0] + partial[1]) + (partial[2] + partial[3]);
}

// A few frames of padding after each line, so that the sixteen lines, all
// written at the same index, do not start a power of two apart and fight
// over the same cache sets.
constexpr std::uint32_t kLinePadding = 16;

}  // namespace

AudioUnitReverb::AudioUnitReverb() {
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
    const std::uint32_t lineStride = lineSize + kLinePadding;
    lineStore_.assign(std::size_t{lineStride} * kLineCount, 0.0f);
    for (int i = 0; i < kLineCount; ++i) lines_[i] = lineStore_.data() + std::size_t{lineStride} * i;
    for (int i = 0; i < kLineCount; ++i) {
        const double rate = kSlowestSway + (kFastestSway - kSlowestSway) * ((i * 7) % kLineCount) /
                                               double(kLineCount - 1);
        const double blockStep = 2.0 * M_PI * rate / kSampleRate * kSwayBlock;
        const double start = 2.0 * M_PI * i / kLineCount;
        swayCos_[i] = static_cast<float>(std::cos(start));
        swaySin_[i] = static_cast<float>(std::sin(start));
        swayStepCos_[i] = static_cast<float>(std::cos(blockStep));
        swayStepSin_[i] = static_cast<float>(std::sin(blockStep));
    }
    swayStartCos_ = swayCos_;
    swayStartSin_ = swaySin_;
    quietWindow_ = std::max(lineSize, preDelaySize);
    for (std::uint32_t length : kDiffuserLengths) quietWindow_ = std::max(quietWindow_, length);

    applyPreset(preset_.load(std::memory_order_relaxed));
}

void AudioUnitReverb::setWetDryMix(float percentWet) {
    wetDryMix_.store(std::clamp(percentWet, 0.0f, 100.0f), std::memory_order_relaxed);
}

void AudioUnitReverb::loadFactoryPreset(int preset) {
    if (preset < 0 || preset >= static_cast<int>(kPresets.size())) return;
    preset_.store(preset, std::memory_order_relaxed);
}

double AudioUnitReverb::designedDecaySeconds(int preset) {
    if (preset < 0 || preset >= static_cast<int>(kPresets.size())) return 0.0;
    return kPresets[static_cast<std::size_t>(preset)].decaySeconds;
}

void AudioUnitReverb::applyPreset(int preset) {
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

void AudioUnitReverb::render(const AudioTimeStamp& timeStamp, std::uint32_t frameCount, float* left,
                             float* right) {
    renderInput(timeStamp, frameCount, left, right);

    const int preset = preset_.load(std::memory_order_relaxed);
    if (preset != appliedPreset_) applyPreset(preset);

    const bool silentInput = isSilent(frameCount, left, right);
    if (!silentInput) {
        // Any sound wakes the room in this very pull.
        quiet_ = false;
        quietFrames_ = 0;
        runNetwork<false>(frameCount, left, right);
        return;
    }
    // An empty room answers silence with silence, already in the buffers.
    if (quiet_) return;
    const float peak = runNetwork<true>(frameCount, left, right);
    quietFrames_ = peak < kQuietLevel ? std::min(quietFrames_ + frameCount, quietWindow_ + 1) : 0;
    if (quietFrames_ > quietWindow_) {
        bool filtersQuiet = true;
        for (float state : loopState_) filtersQuiet = filtersQuiet && std::abs(state) < kQuietLevel;
        if (filtersQuiet) {
            clearTail();
            quiet_ = true;
        }
    }
}

void AudioUnitReverb::clearTail() {
    std::fill(preDelay_.begin(), preDelay_.end(), 0.0f);
    for (AllPass& ap : diffusers_) std::fill(ap.line.begin(), ap.line.end(), 0.0f);
    std::fill(lineStore_.begin(), lineStore_.end(), 0.0f);
    loopState_.fill(0.0f);
    swayCos_ = swayStartCos_;
    swaySin_ = swayStartSin_;
    blockFrame_ = kSwayBlock;
}

void AudioUnitReverb::startBlock() {
    const std::uint32_t lineSize = lineMask_ + 1;
    for (int i = 0; i < kLineCount; ++i) {
        // Each read lies kSwayDepth × (1 + sin) beyond the loop's own length;
        // the block goes in a straight line from this sine to the next.
        const float c = swayCos_[i];
        const float sn = swaySin_[i];
        const float nextCos = c * swayStepCos_[i] - sn * swayStepSin_[i];
        const float nextSin = sn * swayStepCos_[i] + c * swayStepSin_[i];
        // The rotation rounds a little each time; setting the radius back
        // to 1 keeps the oscillators from growing or dying.
        const float radius = std::sqrt(nextCos * nextCos + nextSin * nextSin);
        swayCos_[i] = nextCos / radius;
        swaySin_[i] = nextSin / radius;
        const float from = kSwayDepth * (1.0f + sn);
        const float slope = kSwayDepth * (swaySin_[i] - sn) / static_cast<float>(kSwayBlock);

        // Frame k of the block reads between `back + k` and the frame before
        // it, `whole` frames beyond the loop's length, a fraction of the way
        // to the older one.
        const float* line = lines_[i];
        const auto whole = static_cast<std::int32_t>(from);  // sway ≥ 0: truncation floors
        const auto lastWhole =
            static_cast<std::int32_t>(from + static_cast<float>(kSwayBlock - 1) * slope);
        const std::uint32_t back = lineIndex_ - lineLengths_[i] - static_cast<std::uint32_t>(whole);
        const std::uint32_t oldest = (back - 1) & lineMask_;
        alignas(16) std::array<float, kSwayBlock> reads;
        if (whole == lastWhole && oldest + kSwayBlock < lineSize) {
            // Nearly always: the whole part holds for the block and the
            // frames read lie in one run, so they are read as vectors.
            const float* far = line + oldest;
            const float* near = far + 1;
            for (std::uint32_t k = 0; k < kSwayBlock; ++k) {
                const float sway = from + static_cast<float>(k) * slope;
                const float fraction = sway - static_cast<float>(whole);
                reads[k] = near[k] + fraction * (far[k] - near[k]);
            }
        } else {
            // The sway crosses a whole frame, or the run wraps around the
            // line's end: the same reads, one frame at a time.
            for (std::uint32_t k = 0; k < kSwayBlock; ++k) {
                const float sway = from + static_cast<float>(k) * slope;
                const auto frameWhole = static_cast<std::int32_t>(sway);
                const float fraction = sway - static_cast<float>(frameWhole);
                const std::uint32_t at =
                    lineIndex_ + k - lineLengths_[i] - static_cast<std::uint32_t>(frameWhole);
                const float near = line[at & lineMask_];
                const float far = line[(at - 1) & lineMask_];
                reads[k] = near + fraction * (far - near);
            }
        }
        for (std::uint32_t k = 0; k < kSwayBlock; ++k) blockReads_[k][i] = reads[k];
    }
    blockFrame_ = 0;
}

template <bool kTrackPeak>
float AudioUnitReverb::runNetwork(std::uint32_t frameCount, float* left, float* right) {
    const float wet = wetDryMix() / 100.0f;
    const float dry = 1.0f - wet;
    const float wetGain = wet * outputGain_;

    // The input's share of each loop, with its sign.
    alignas(16) Lanes inputWeight;
    for (int i = 0; i < kLineCount; ++i) inputWeight[i] = kInputGain * kInputSigns[i];
    // Local copies: the compiler cannot tell that the stores into the lines
    // leave these alone, and would otherwise reload them every frame and
    // keep the per-loop arithmetic from running as vectors.
    alignas(16) const Lanes gain = loopGain_;
    alignas(16) const Lanes pole = loopPole_;
    alignas(16) Lanes state = loopState_;
    const std::array<float*, kLineCount> lines = lines_;

    // The largest magnitude written, per loop and over the diffusers; one
    // maximum per loop keeps the loops' comparisons independent of each
    // other, so they run as vector instructions too.
    alignas(16) Lanes linePeak{};
    float diffuserPeak = 0.0f;

    for (std::uint32_t n = 0; n < frameCount;) {
        if (blockFrame_ == kSwayBlock) startBlock();
        const std::uint32_t end = n + std::min(frameCount - n, kSwayBlock - blockFrame_);
        for (; n < end; ++n, ++blockFrame_) {
            const float inLeft = left[n];
            const float inRight = right[n];

            // Pre-delay. A zero pre-delay reads the sample just written.
            preDelay_[preDelayIndex_] = 0.5f * (inLeft + inRight);
            float x = preDelay_[(preDelayIndex_ - preDelayFrames_) & preDelayMask_];
            preDelayIndex_ = (preDelayIndex_ + 1) & preDelayMask_;

            for (AllPass& ap : diffusers_) {
                const float delayed = ap.line[ap.index];
                const float v = x + ap.gain * delayed;
                x = delayed - ap.gain * v;
                ap.line[ap.index] = v;
                if constexpr (kTrackPeak) diffuserPeak = std::max(diffuserPeak, std::abs(v));
                if (++ap.index == ap.length) ap.index = 0;
            }

            alignas(16) Lanes loop = blockReads_[blockFrame_];
            for (int i = 0; i < kLineCount; ++i) {
                loop[i] = gain[i] * loop[i] + pole[i] * state[i];
                state[i] = loop[i];
            }
            const float outLeft = signedSum(kLeftSigns, loop);
            const float outRight = signedSum(kRightSigns, loop);

            mixHadamard(loop);
            for (int i = 0; i < kLineCount; ++i) loop[i] += inputWeight[i] * x;
            for (int i = 0; i < kLineCount; ++i) lines[i][lineIndex_] = loop[i];
            if constexpr (kTrackPeak) {
                for (int i = 0; i < kLineCount; ++i)
                    linePeak[i] = std::max(linePeak[i], std::abs(loop[i]));
            }
            lineIndex_ = (lineIndex_ + 1) & lineMask_;

            left[n] = dry * inLeft + wetGain * outLeft;
            right[n] = dry * inRight + wetGain * outRight;
        }
    }
    loopState_ = state;
    if constexpr (kTrackPeak) {
        for (float peak : linePeak) diffuserPeak = std::max(diffuserPeak, peak);
    }
    return diffuserPeak;
}

}  // namespace varnelo::synth
