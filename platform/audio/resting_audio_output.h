// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An output that lets its sound device rest, for a device reached through
// SDL (ALSA, JACK) where no sound server runs. Most of the time nobody types,
// and the graph renders silence, or the soft tail of an idle note, that
// nobody is waiting on; a device with a short period still wakes hundreds
// of times a second to take it. So after a stretch of inaudible output the
// device is opened again with a long period, and the next click brings the
// short period back. The stream is never closed outright, and a new stream
// is always opened before the old one closes: a device left without one
// may suspend, and waking it would swallow the clicks that follow a pause.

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
    // Told by a stream that reports its loss (SoundStream::reportsLoss),
    // once isLost() says so. Never from within a render.
    // Thread: the stream's. Real-time safe: no; may take a lock.
    virtual void streamLost() {}
};

// One opening of a sound device. Going away closes it: by then the
// renderer is not being called.
class SoundStream {
  public:
    virtual ~SoundStream() = default;
    // Stops (true) or resumes (false) calling the renderer; a silenced
    // stream plays silence. When it returns, no call is in progress.
    virtual void silence(bool silenced) = 0;
    // Whether the stream has stopped for good (the sound server went away,
    // the card was unplugged): it renders no more.
    virtual bool isLost() const = 0;
    // Whether the stream tells its renderer when it is lost
    // (InterleavedRenderer::streamLost), so that nobody need look.
    virtual bool reportsLoss() const { return false; }
};

// The sound device, as the resting output drives it. Calls come from one
// thread at a time; streams may overlap.
class SoundDevice {
  public:
    virtual ~SoundDevice() = default;

    // Brings up the audio system; nothing is open yet. Returns the
    // system's own message on failure.
    virtual std::optional<std::string> begin() = 0;
    // Ends what begin() brought up. Every stream is closed by then.
    virtual void end() = 0;

    struct Opened {
        std::unique_ptr<SoundStream> stream;  // null on failure
        std::string error;                    // the system's own message
    };
    // Opens the default device at 44 100 Hz, stereo, float, pulling about
    // `periodFrames` frames at a time from `renderer` on the stream's own
    // thread.
    virtual Opened open(std::uint32_t periodFrames, InterleavedRenderer& renderer) = 0;

    // Whether reopening loses nothing: not so for a driver that writes a
    // file, which every opening starts afresh.
    virtual bool mayRest() const = 0;
};

struct RestingOutputTimings {
    // Device periods, in frames: short for prompt sounds, long for resting.
    std::uint32_t promptPeriodFrames = 256;
    std::uint32_t relaxedPeriodFrames = 4096;
    // Inaudible output, in rendered frames, after which the device rests.
    std::uint64_t restAfterSilentFrames = 2 * 44100;
    // How often the stream is checked for a due rest or a loss, and a lost
    // device tried again; a stream that reports its loss is not checked
    // while it plays prompt sounds, since a due rest is told too. Tests
    // shorten it.
    std::chrono::milliseconds restCheckInterval{500};
    // The most time that sounds queued while no stream played are aged by
    // before a new stream plays (see RestingAudioOutput::catchUp).
    std::chrono::milliseconds longestCatchUp{10000};
};

class RestingAudioOutput final : public AudioOutput, private InterleavedRenderer {
  public:
    explicit RestingAudioOutput(std::unique_ptr<SoundDevice> device,
                                RestingOutputTimings timings = {});
    ~RestingAudioOutput() override;

    RestingAudioOutput(const RestingAudioOutput&) = delete;
    RestingAudioOutput& operator=(const RestingAudioOutput&) = delete;

    // Opens the device at once, so that a failure is the start's failure:
    // resting, with the long period (the short one for a device that may
    // not rest), since nobody has typed yet. From then on it rests and
    // wakes on its own.
    // Thread: the owner's. Real-time safe: no.
    std::optional<std::string> start(AudioRenderSource& source) override;
    // Closes the device and ends the audio system.
    // Thread: the owner's, never the render thread. Real-time safe: no.
    void stop() override;
    // A prompt sound brings the short period back; a stream lost or never
    // reopened is opened again for any sound.
    // Thread: any but the render thread. Real-time safe: no; takes a lock
    // only when the period must change.
    void wake(OutputPart part, SoundUrgency urgency) override;
    // Asks for the short period without waking the controller, which the
    // wake after the sound does, and holds the source back until the
    // stream plays with it (see promptWaits_). Thread: any but the render
    // thread. Real-time safe: no; takes a lock only when the period must
    // change.
    void promptSoundComing() override;

    // The period the device is open with now (0: not open).
    // Thread: any. For tests and figures.
    std::uint32_t openPeriodFrames() const;
    // How many times the device has been opened since the last start.
    // Thread: any. For tests and figures.
    std::uint64_t openings() const { return openings_.load(std::memory_order_relaxed); }
    // How many times the controller has looked at the stream since the
    // last start, for a test that waits for it to have seen something.
    // Thread: any.
    std::uint64_t looks() const { return looks_.load(std::memory_order_acquire); }

  private:
    // The period the device is open with, which says what it serves, in
    // rising order: nothing (no stream), relaxed sounds (the long period),
    // every sound (the short one).
    enum Period : int { kNoStream = 0, kRelaxedPeriod = 2, kPromptPeriod = 3 };

    // Plays silence, without pulling the source, while a prompt sound waits
    // for the short period (see promptWaits_).
    // Thread: the stream's. Real-time safe: yes, but for the one pull in
    // which the output has been inaudible long enough to rest: that one
    // takes the output's lock for a moment to wake the controller (which
    // never holds it across a call into a stream).
    void renderInterleaved(float* interleaved, std::uint32_t frameCount) override;
    // Wakes the controller, which looks after a stream that reports its
    // loss only when told while it is corked or playing. Thread: the
    // stream's.
    void streamLost() override;

    // Opens the device again with `period`, the old stream silenced
    // but open until the new one plays; on failure the old one plays on
    // (if there is one and it is not lost), period_ says so again, and the
    // failure is logged once per stretch of failures.
    // Called with `lock` held, which it releases while the device works.
    // Thread: the controller's.
    void reopen(Period period, std::unique_lock<std::mutex>& lock);
    // Before a stream plays after a stretch in which none did (the sound
    // server went away, or the device could not be opened): renders, into
    // nothing, as much as the stretch lasted (at most longestCatchUp), so
    // that what was queued during it is over, as it would be had a device
    // played it, instead of bursting out all at once. A click is worth only
    // its moment. Thread: the controller's, while no stream renders.
    void catchUp();
    // Asks the controller for `needed` unless the open stream serves it,
    // holding the source while a prompt sound waits (see promptWaits_);
    // false when nothing was asked. Thread: any but the render thread.
    bool askForPeriod(Period needed);
    // Thread: its own.
    void runController();
    // The frames of each period a stream opened for `period` plays with.
    std::uint32_t periodFor(Period period) const;

    std::unique_ptr<SoundDevice> device_;
    const RestingOutputTimings timings_;
    bool mayRest_ = true;                  // set by start() before any stream renders
    AudioRenderSource* source_ = nullptr;  // set while started
    // The open stream: start() and stop() while the controller is not
    // running, the controller otherwise.
    std::unique_ptr<SoundStream> stream_;
    Period streamPeriod_ = kNoStream;  // the period stream_ was opened with
    bool openFailed_ = false;          // the last reopening failed (and was logged)

    // Serialises wake() against the controller and stop().
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;       // guarded by mutex_
    bool stopping_ = false;      // guarded by mutex_
    Period wanted_ = kNoStream;  // the most urgent wake not yet served; mutex_
    std::thread controller_;
    // A prompt sound waits for the short period: set with wanted_, cleared
    // by the controller once the stream that will play it keeps what it
    // renders (once the old stream is silenced), and in any case once the
    // wake is served or cannot be. Read by the render thread, which
    // holds the source back meanwhile: what the open stream renders then is
    // dropped, and the click would go with it.
    std::atomic<bool> promptWaits_{false};

    // Written by the controller (and start/stop), read by wake() and
    // figures. A wake adds to wakes_ before it reads period_; the controller
    // stores period_ before it reads wakes_, so a sound queued while the
    // period lengthens either asks for the short one or is seen.
    std::atomic<int> period_{kNoStream};
    std::atomic<std::uint64_t> wakes_{0};
    std::atomic<std::uint64_t> openings_{0};
    std::atomic<std::uint64_t> looks_{0};
    // Written by the render thread, read by the controller: inaudible
    // output has lasted long enough, and the wake count seen before the
    // last such pull began.
    std::atomic<bool> restDue_{false};
    std::atomic<std::uint64_t> restWakes_{0};
    // Written by the render thread at each pull, read by the controller
    // while no stream renders: when output last went to a device
    // (steady-clock nanoseconds).
    std::atomic<std::int64_t> lastRenderNanos_{0};
    static_assert(std::atomic<bool>::is_always_lock_free);
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

    // ---- Render thread only (reset by the controller between streams,
    // while no stream calls the renderer). ----
    std::uint64_t silentFrames_ = 0;
    std::vector<float> left_;
    std::vector<float> right_;
};

}  // namespace varnelo::platform
