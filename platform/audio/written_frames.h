// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a stream has written lately, by position: a click written at the
// read index replaces what was queued there, so it must carry what was
// queued with it (the tail of a click a moment before). Interleaved stereo
// float frames; positions count frames from the stream's first.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace varnelo::platform {

class WrittenFrames {
  public:
    // Keeps the last `capacity` frames (a power of two).
    // Thread: any (set-up).
    explicit WrittenFrames(std::uint32_t capacity)
        : mask_(capacity - 1), samples_(2 * std::size_t{capacity}, 0.0f) {}

    // Records `frames` frames at `at`, replacing what was there.
    // Thread: the stream's. Real-time safe: yes.
    void write(std::uint64_t at, std::uint32_t frames, const float* interleaved) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::size_t slot = 2 * ((at + i) & mask_);
            samples_[slot] = interleaved[2 * i];
            samples_[slot + 1] = interleaved[2 * i + 1];
        }
        if (at + frames > end_) end_ = at + frames;
    }

    // Adds the `frames` frames at `from` to `interleaved`; positions never
    // written, or written longer ago than the capacity, add nothing.
    // Thread: the stream's. Real-time safe: yes.
    void addTo(std::uint64_t from, std::uint32_t frames, float* interleaved) const {
        const std::uint64_t oldest = end_ > mask_ ? end_ - mask_ - 1 : 0;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::uint64_t position = from + i;
            if (position < oldest || position >= end_) continue;
            const std::size_t slot = 2 * (position & mask_);
            interleaved[2 * i] += samples_[slot];
            interleaved[2 * i + 1] += samples_[slot + 1];
        }
    }

    // Forgets everything. Thread: the stream's, or while no stream plays.
    void clear() {
        std::fill(samples_.begin(), samples_.end(), 0.0f);
        end_ = 0;
    }

    std::uint32_t capacity() const { return static_cast<std::uint32_t>(mask_ + 1); }

  private:
    std::uint64_t mask_;
    std::vector<float> samples_;
    std::uint64_t end_ = 0;  // one past the furthest position written
};

}  // namespace varnelo::platform
