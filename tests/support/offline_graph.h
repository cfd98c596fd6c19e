// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The fixture of every test that builds an audio graph: render a node or an
// engine offline, on a device-less output the test pulls, and measure what
// came out.

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/offline_audio_output.h"
#include "synth/audio_engine.h"
#include "synth/audio_node.h"

namespace varnelo::test {

using synth::AudioEngine;
using synth::AudioNode;
using synth::AudioTimeStamp;

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// Renders `frames` frames of `node` alone, in slices of `slice` frames.
inline Stereo renderNode(AudioNode& node, std::size_t frames, std::uint32_t slice = 512) {
    Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
    AudioTimeStamp timeStamp{};
    for (std::size_t done = 0; done < frames;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(slice, frames - done));
        node.render(timeStamp, n, out.left.data() + done, out.right.data() + done);
        timeStamp.sampleTime += n;
        done += n;
    }
    return out;
}

// Pulls `frames` frames from a started device-less output, in slices of
// `slice` frames, as a device would.
inline Stereo pull(platform::OfflineAudioOutput& output, std::size_t frames,
                   std::uint32_t slice = 512) {
    Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
    for (std::size_t done = 0; done < frames;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(slice, frames - done));
        float* channels[2] = {out.left.data() + done, out.right.data() + done};
        output.render(channels, 2, n);
        done += n;
    }
    return out;
}

// An engine on a device-less output that the test pulls from.
struct OfflineEngine {
    std::shared_ptr<platform::OfflineAudioOutput> output =
        std::make_shared<platform::OfflineAudioOutput>();
    AudioEngine engine{[out = output] { return out; }};

    Stereo pull(std::size_t frames, std::uint32_t slice = 512) {
        return test::pull(*output, frames, slice);
    }
};

// A biquad band-pass (constant peak gain) centred on `centre` Hz.
inline std::vector<double> bandPass(const std::vector<float>& x, double centre, double q) {
    const double w = 2.0 * M_PI * centre / 44100.0;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    const double b0 = alpha / a0, b2 = -alpha / a0;
    const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
    std::vector<double> y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double v = b0 * x[i] + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = v;
        y[i] = v;
    }
    return y;
}

// Decay time to −60 dB of an impulse response, from Schroeder's backward
// integral: the time it takes to fall from −5 dB to −35 dB, doubled.
inline double rt60(const std::vector<double>& response) {
    std::vector<double> energy(response.size() + 1, 0.0);
    for (std::size_t i = response.size(); i-- > 0;) {
        energy[i] = energy[i + 1] + response[i] * response[i];
    }
    const double total = energy[0];
    auto crossing = [&](double decibels) {
        const double level = total * std::pow(10.0, decibels / 10.0);
        for (std::size_t i = 0; i < energy.size(); ++i) {
            if (energy[i] <= level) return static_cast<double>(i) / 44100.0;
        }
        return static_cast<double>(energy.size()) / 44100.0;
    };
    return 2.0 * (crossing(-35.0) - crossing(-5.0));
}

inline double sumOfSquares(const std::vector<float>& x, std::size_t from = 0,
                           std::size_t to = SIZE_MAX) {
    double sum = 0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) sum += double(x[i]) * x[i];
    return sum;
}

inline double correlation(const std::vector<float>& a, const std::vector<float>& b,
                          std::size_t from, std::size_t to) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = from; i < to; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

// Normalised echo density (Abel and Huang) of a 20 ms window starting at
// `from`: the share of samples beyond one standard deviation, relative to
// Gaussian noise's share. Near 1 for a dense, smooth tail; far below it for
// sparse, distinct echoes that ring.
inline double echoDensity(const std::vector<float>& x, std::size_t from) {
    const std::size_t width = 882;
    double sum = 0;
    for (std::size_t i = from; i < from + width; ++i) sum += double(x[i]) * x[i];
    const double deviation = std::sqrt(sum / width);
    std::size_t beyond = 0;
    for (std::size_t i = from; i < from + width; ++i) beyond += std::abs(x[i]) > deviation;
    return (double(beyond) / width) / std::erfc(1.0 / std::sqrt(2.0));
}

}  // namespace varnelo::test
