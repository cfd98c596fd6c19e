// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/audio/resting_audio_output.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/core/log.h"

namespace varnelo::platform {
namespace {

// The source is pulled in pieces of at most this many frames, so the
// deinterleaving buffers have a fixed size whatever period the device chose.
constexpr std::uint32_t kChunkFrames = 1024;

// Output below this (2^-16, about -96 dBFS: half a step of the 16-bit
// samples most sinks play, so it rounds to nothing there, and 57 dB under
// the loudest idle note) counts as silence for resting the device. The
// reverb's tail falls the last 24 dB to 2^-20 slowly: in renders of five
// minutes at rest, with this line the stream plays a sixth less of the time.
constexpr float kInaudible = 1.0f / static_cast<float>(1 << 16);

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RestingAudioOutput::RestingAudioOutput(std::unique_ptr<SoundDevice> device,
                                       RestingOutputTimings timings)
    : device_(std::move(device)), timings_(timings), left_(kChunkFrames), right_(kChunkFrames) {}

RestingAudioOutput::~RestingAudioOutput() {
    stop();
}

std::optional<std::string> RestingAudioOutput::start(AudioRenderSource& source) {
    if (controller_.joinable()) return std::nullopt;
    if (auto error = device_->begin()) return error;
    // Known once the audio system is up (it may pick a file-writing driver).
    mayRest_ = device_->mayRest();
    source_ = &source;
    silentFrames_ = 0;
    restDue_.store(false, std::memory_order_relaxed);
    openings_.store(0, std::memory_order_relaxed);
    looks_.store(0, std::memory_order_relaxed);
    lastRenderNanos_.store(steadyNanos(), std::memory_order_relaxed);
    // Nobody has typed yet: the device starts at rest, and the first click
    // brings the short period.
    const Period period = mayRest_ ? kRelaxedPeriod : kPromptPeriod;
    SoundDevice::Opened opened = device_->open(periodFor(period), *this);
    if (!opened.stream) {
        device_->end();
        source_ = nullptr;
        return opened.error;
    }
    stream_ = std::move(opened.stream);
    streamPeriod_ = period;
    openFailed_ = false;
    openings_.store(1, std::memory_order_relaxed);
    period_.store(period, std::memory_order_seq_cst);
    {
        std::lock_guard lock(mutex_);
        started_ = true;
        stopping_ = false;
        wanted_ = kNoStream;
        promptWaits_.store(false, std::memory_order_relaxed);
    }
    controller_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "sound-device");
        runController();
    });
    return std::nullopt;
}

void RestingAudioOutput::stop() {
    if (!controller_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        started_ = false;
    }
    changed_.notify_all();
    controller_.join();
    // The controller has ended, so nothing else touches the stream now.
    stream_.reset();
    streamPeriod_ = kNoStream;
    period_.store(kNoStream, std::memory_order_seq_cst);
    device_->end();
    source_ = nullptr;
}

void RestingAudioOutput::wake(OutputPart, SoundUrgency urgency) {
    // Counted before the period is read; see period_.
    wakes_.fetch_add(1, std::memory_order_seq_cst);
    if (askForPeriod(urgency == SoundUrgency::prompt ? kPromptPeriod : kRelaxedPeriod)) {
        changed_.notify_one();
    }
}

void RestingAudioOutput::promptSoundComing() {
    // Asked for at once, so that a controller that comes round before the
    // wake keeps the source held rather than letting it go.
    askForPeriod(kPromptPeriod);
}

bool RestingAudioOutput::askForPeriod(Period needed) {
    if (period_.load(std::memory_order_seq_cst) >= needed) return false;
    std::lock_guard lock(mutex_);
    if (!started_) return false;
    wanted_ = std::max(wanted_, needed);
    if (wanted_ == kPromptPeriod) promptWaits_.store(true, std::memory_order_release);
    return true;
}

std::uint32_t RestingAudioOutput::periodFor(Period period) const {
    return period == kRelaxedPeriod ? timings_.relaxedPeriodFrames : timings_.promptPeriodFrames;
}

std::uint32_t RestingAudioOutput::openPeriodFrames() const {
    switch (period_.load(std::memory_order_relaxed)) {
        case kPromptPeriod:
            return timings_.promptPeriodFrames;
        case kRelaxedPeriod:
            return timings_.relaxedPeriodFrames;
        default:
            return 0;
    }
}

void RestingAudioOutput::renderInterleaved(float* interleaved, std::uint32_t frameCount) {
    // Read before the source looks at its voices: a sound queued before a
    // wake counted here is heard in this very pull.
    const std::uint64_t wakesBefore = wakes_.load(std::memory_order_seq_cst);
    lastRenderNanos_.store(steadyNanos(), std::memory_order_relaxed);
    float* channels[kOutputChannels] = {left_.data(), right_.data()};
    bool silent = true;
    for (std::uint32_t done = 0; done < frameCount;) {
        if (promptWaits_.load(std::memory_order_acquire)) {
            // This render will not be heard: the controller is about to
            // drop it with the long period. The sounds stay queued for the
            // short one, and this silence says nothing about resting.
            std::fill(interleaved + 2 * static_cast<std::size_t>(done),
                      interleaved + 2 * static_cast<std::size_t>(frameCount), 0.0f);
            return;
        }
        const std::uint32_t n = std::min(frameCount - done, kChunkFrames);
        source_->renderOutput(channels, kOutputChannels, n);
        float* out = interleaved + 2 * static_cast<std::size_t>(done);
        for (std::uint32_t i = 0; i < n; ++i) {
            out[2 * i] = left_[i];
            out[2 * i + 1] = right_[i];
            silent = silent && std::abs(left_[i]) < kInaudible && std::abs(right_[i]) < kInaudible;
        }
        done += n;
    }
    if (!mayRest_) return;
    if (!silent) {
        silentFrames_ = 0;
        restDue_.store(false, std::memory_order_relaxed);
        return;
    }
    silentFrames_ += frameCount;
    if (silentFrames_ >= timings_.restAfterSilentFrames) {
        restWakes_.store(wakesBefore, std::memory_order_relaxed);
        if (!restDue_.exchange(true, std::memory_order_acq_rel)) {
            // Said once per rest, for a controller that waits for it rather
            // than looking twice a second: taken and let go, the lock makes
            // sure it is either before its look or already waiting.
            { std::lock_guard lock(mutex_); }
            changed_.notify_all();
        }
    }
}

void RestingAudioOutput::streamLost() {
    // Taken and let go so that the controller is either before its check of
    // the stream or already waiting: it cannot miss the notification.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

void RestingAudioOutput::reopen(Period period, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    // Make before break: the old stream stays connected, playing silence,
    // until the new one plays, so the sink is never left without a stream.
    if (stream_ && !stream_->isLost()) {
        stream_->silence(true);
    } else {
        stream_.reset();
        streamPeriod_ = kNoStream;
        catchUp();
    }
    // No stream calls the renderer now, so its counters are ours.
    silentFrames_ = 0;
    restDue_.store(false, std::memory_order_relaxed);
    // The old stream renders no more: a click that waited is the new one's.
    if (period == kPromptPeriod) promptWaits_.store(false, std::memory_order_release);
    SoundDevice::Opened opened = device_->open(periodFor(period), *this);
    if (!opened.stream) {
        if (!openFailed_) {
            logLine("audio: the sound device could not be opened again: " + opened.error +
                    "; trying again");
        }
        openFailed_ = true;
        if (stream_ && !stream_->isLost()) {
            stream_->silence(false);  // the old period plays on
        } else {
            stream_.reset();
            streamPeriod_ = kNoStream;
        }
        period_.store(streamPeriod_, std::memory_order_seq_cst);
        lock.lock();
        return;
    }
    std::unique_ptr<SoundStream> old = std::exchange(stream_, std::move(opened.stream));
    streamPeriod_ = period;
    period_.store(period, std::memory_order_seq_cst);
    openings_.fetch_add(1, std::memory_order_relaxed);
    if (openFailed_) logLine("audio: the sound device is open again");
    openFailed_ = false;
    old.reset();  // what it still held is dropped; the new stream has the sound
    lock.lock();
}

void RestingAudioOutput::catchUp() {
    const std::int64_t now = steadyNanos();
    const std::int64_t longest =
        std::chrono::duration_cast<std::chrono::nanoseconds>(timings_.longestCatchUp).count();
    const std::int64_t gap = std::clamp<std::int64_t>(
        now - lastRenderNanos_.load(std::memory_order_relaxed), 0, longest);
    const auto frames = static_cast<std::uint64_t>(static_cast<double>(gap) * 1e-9 *
                                                   static_cast<double>(kOutputSampleRate));
    float* channels[kOutputChannels] = {left_.data(), right_.data()};
    for (std::uint64_t done = 0; done < frames;) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(frames - done, kChunkFrames));
        source_->renderOutput(channels, kOutputChannels, n);
        done += n;
    }
    lastRenderNanos_.store(now, std::memory_order_relaxed);
}

void RestingAudioOutput::runController() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        looks_.fetch_add(1, std::memory_order_release);
        const auto period = static_cast<Period>(period_.load(std::memory_order_relaxed));
        if (wanted_ != kNoStream && wanted_ <= period) wanted_ = kNoStream;
        // Served (the serving cleared it as soon as the stream kept what it
        // rendered), or never to be: the open stream plays what waited.
        if (wanted_ != kPromptPeriod) promptWaits_.store(false, std::memory_order_release);

        const Period resting = kRelaxedPeriod;

        if (wanted_ != kNoStream) {
            // A click while resting, or any sound while no stream is open:
            // the queued sound plays from its start on the new stream.
            reopen(std::exchange(wanted_, kNoStream), lock);
            continue;
        }

        if (period != kNoStream && stream_->isLost()) {
            logLine("audio: the sound device went away; opening it again");
            period_.store(kNoStream, std::memory_order_seq_cst);
            lock.unlock();
            stream_.reset();
            streamPeriod_ = kNoStream;
            lock.lock();
            reopen(resting, lock);
            continue;
        }

        const bool playing = period == kPromptPeriod;
        if (playing && restDue_.load(std::memory_order_acquire)) {
            const std::uint64_t heard = restWakes_.load(std::memory_order_relaxed);
            period_.store(resting, std::memory_order_seq_cst);
            // Wakes counted from here on see the resting period and ask for
            // the short period; one counted since the output was last judged
            // inaudible may have found the short period and asked for
            // nothing: then the short period stays.
            if (wakes_.load(std::memory_order_seq_cst) == heard) {
                reopen(kRelaxedPeriod, lock);
                continue;
            }
            // Judged again at the next check, once that sound has played.
            period_.store(period, std::memory_order_seq_cst);
            restDue_.store(false, std::memory_order_relaxed);
        }

        if (period == kNoStream && openFailed_) {
            // The device went away and could not be opened again: try again
            // now and then, so that it plays as soon as it is back.
            const bool woken = changed_.wait_for(lock, timings_.restCheckInterval, [this] {
                return stopping_ || wanted_ != kNoStream;
            });
            if (!woken) reopen(resting, lock);
        } else if (period == kNoStream) {
            changed_.wait(lock, [this] { return stopping_ || wanted_ != kNoStream; });
        } else if (playing && stream_->reportsLoss()) {
            // Only a sound, the stream's loss and a due rest are news, and
            // each says so.
            changed_.wait(lock, [this, period, playing] {
                return stopping_ || wanted_ > period || stream_->isLost() ||
                       (playing && restDue_.load(std::memory_order_acquire));
            });
        } else {
            changed_.wait_for(lock, timings_.restCheckInterval,
                              [this, period] { return stopping_ || wanted_ > period; });
        }
    }
}

}  // namespace varnelo::platform
