// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Records a sound server's null sink monitor in this process, through
// libpulse, stamping each chunk with its arrival. PipeWire's pulse server
// drops stretches of a monitor now and then (up to a tenth of a second), so
// a recording's length is no clock there: the stamps tell where something
// went missing, and a check judges only the stretches that came whole.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnelo::test {

class MonitorRecorder {
  public:
    using Clock = std::chrono::steady_clock;

    struct Chunk {
        std::uint64_t first;  // the chunk's first frame in the recording
        std::uint32_t frames;
        Clock::time_point arrived;
    };

    // Starts recording `source` (float32 stereo, 44 100 Hz) of the server
    // this process's environment points at, asking for chunks of about
    // `fragmentMs`. ok() says whether it runs.
    explicit MonitorRecorder(const std::string& source = "nullsink.monitor",
                             unsigned fragmentMs = 5);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool ok() const;
    // Frames recorded so far. Thread: any.
    std::uint64_t frames() const;
    // Stops; the recording stays.
    void stop();
    // Interleaved stereo samples, and the chunks they came in. Call after
    // stop().
    const std::vector<float>& samples() const;
    const std::vector<Chunk>& chunks() const;

    // How far behind the clock the recording fell between the frames
    // `from` and `to`: the source's time that went unrecorded there, in
    // milliseconds (0 for a whole stretch, give or take a millisecond).
    // Judged by the earliest arrival of the chunks before and after the
    // stretch, so that late deliveries count for nothing. Call after stop().
    double missingMs(std::uint64_t from, std::uint64_t to) const;
    // The frame recorded closest to `when`, judged the same way.
    std::uint64_t frameAt(Clock::time_point when) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnelo::test
