#pragma once
// An output that lets its sound device rest. Most of the time nobody types,
// and the graph renders exact silence between the rare notes it plays at
// rest; a sound server still wakes an open stream hundreds of times a
// second to take that silence. So after a stretch of exact silence the
// device is closed, and the next queued sound opens it again: with the
// short period for a click, with a long and cheap one for music that
// nobody's typing is waiting on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_output.h"

namespace varnelo::platform {

// What a sound device pulls its interleaved samples from.
class InterleavedRenderer {
  public:
    virtual ~InterleavedRenderer() = default;
    // Fills `frameCount` interleaved stereo float frames.
    // Thread: the device's own. Real-time safe: yes.
    virtual void renderInterleaved(float* interleaved, std::uint32_t frameCount) = 0;
};

// One sound device, opened and closed as the resting output says.
// All calls come from one thread at a time.
class SoundDevice {
  public:
    virtual ~SoundDevice() = default;

    // Brings up the audio system; nothing is open yet. Returns the
    // system's own message on failure.
    virtual std::optional<std::string> begin() = 0;
    // Ends what begin() brought up. The device is closed by then.
    virtual void end() = 0;

    // Opens the default device at 44 100 Hz, stereo, float, pulling about
    // `periodFrames` frames at a time from `renderer` on the device's own
    // thread. Returns the system's own message on failure.
    virtual std::optional<std::string> open(std::uint32_t periodFrames,
                                            InterleavedRenderer& renderer) = 0;
    // Closes the device: when it returns, `renderer` is not being called.
    // Closing a closed device does nothing.
    virtual void close() = 0;

    // Whether the device may close during silence and open again without
    // loss: not so for a driver that writes a file, which a reopening would
    // start afresh.
    virtual bool mayRest() const = 0;

    // Whether the open device has stopped for good (the sound server went
    // away or the card was unplugged): it renders no more until reopened.
    virtual bool isLost() const = 0;
};

struct RestingOutputTimings {
    // Device periods, in frames: short for prompt sounds, long for relaxed.
    std::uint32_t promptPeriodFrames = 256;
    std::uint32_t relaxedPeriodFrames = 4096;
    // Exact silence, in rendered frames, after which the device closes.
    std::uint64_t restAfterSilentFrames = 2 * 44100;
    // How often an open device is checked for a due rest. Tests shorten it.
    std::chrono::milliseconds restCheckInterval{500};
};

class RestingAudioOutput final : public AudioOutput, private InterleavedRenderer {
  public:
    explicit RestingAudioOutput(std::unique_ptr<SoundDevice> device,
                                RestingOutputTimings timings = {});
    ~RestingAudioOutput() override;

    RestingAudioOutput(const RestingAudioOutput&) = delete;
    RestingAudioOutput& operator=(const RestingAudioOutput&) = delete;

    // Opens the device with the short period, at once, so that a failure
    // is the start's failure; then the device rests and wakes on its own.
    // Thread: the owner's. Real-time safe: no.
    std::optional<std::string> start(AudioRenderSource& source) override;
    // Closes the device if it is open and ends the audio system.
    // Thread: the owner's, never the render thread. Real-time safe: no.
    void stop() override;
    // Thread: any but the render thread. Real-time safe: no; takes a lock
    // only when the device is resting or has the long period.
    void wake(SoundUrgency urgency) override;

    // Whether the device is open now, and with which period (0: closed).
    // Thread: any. For tests and figures.
    std::uint32_t openPeriodFrames() const;
    // How many times the device has been opened since the last start.
    // Thread: any. For tests and figures.
    std::uint64_t openings() const { return openings_.load(std::memory_order_relaxed); }

  private:
    enum Level : int { kClosed = 0, kOpenRelaxed = 1, kOpenPrompt = 2 };

    // Thread: the device's. Real-time safe: yes.
    void renderInterleaved(float* interleaved, std::uint32_t frameCount) override;

    // Opens, closes and reopens the device. Thread: its own.
    void control();
    // Closes the open device; `wakesSeen` is the wake count up to which
    // every queued sound has been heard. Called and returns with `lock`
    // held, which it releases while the device closes.
    // Thread: the controller's.
    void closeDevice(std::uint64_t wakesSeen, std::unique_lock<std::mutex>& lock);
    // Opens the closed device at `level`'s period, logging a failure once
    // per stretch of failures. Called without mutex_. Thread: the
    // controller's.
    void openAt(Level level);

    std::unique_ptr<SoundDevice> device_;
    const RestingOutputTimings timings_;
    const bool mayRest_;
    AudioRenderSource* source_ = nullptr;  // set while started

    // Serialises the controller against wake() and stop().
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;     // guarded by mutex_
    bool stopping_ = false;    // guarded by mutex_
    Level wanted_ = kClosed;   // the most urgent wake not yet served; mutex_
    bool openFailed_ = false;  // the last reopening failed (logged); controller
    std::thread controller_;

    // Written by the controller (and start), read by wake() and figures.
    std::atomic<int> level_{kClosed};
    // Counts wakes; wake() adds before it reads level_, the controller reads
    // it after closing, so a sound queued around a closing is never missed.
    std::atomic<std::uint64_t> wakes_{0};
    std::atomic<std::uint64_t> openings_{0};
    // Written by the render thread, read by the controller: silence has
    // lasted long enough, and the wake count seen before the last silent
    // pull began.
    std::atomic<bool> restDue_{false};
    std::atomic<std::uint64_t> restWakes_{0};
    static_assert(std::atomic<bool>::is_always_lock_free);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

    // ---- Render thread only (reset by the controller while closed). ----
    std::uint64_t silentFrames_ = 0;
    std::vector<float> left_;
    std::vector<float> right_;
};

}  // namespace varnelo::platform
