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

// Output below this (2^-20, about -120 dBFS, under the smallest step of a
// 20-bit converter) counts as silence for resting the device. The effects'
// tails fall below it seconds before they reach exact zero.
constexpr float kInaudible = 1.0f / static_cast<float>(1 << 20);

}  // namespace

RestingAudioOutput::RestingAudioOutput(std::unique_ptr<SoundDevice> device,
                                       RestingOutputTimings timings)
    : device_(std::move(device)),
      timings_(timings),
      left_(kChunkFrames),
      right_(kChunkFrames) {}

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
    // Nobody has typed yet: the device starts at rest, and the first click
    // brings the short period.
    const Level level = mayRest_ ? kOpenRelaxed : kOpenPrompt;
    SoundDevice::Opened opened = device_->open(
        level == kOpenPrompt ? timings_.promptPeriodFrames : timings_.relaxedPeriodFrames, *this);
    if (!opened.stream) {
        device_->end();
        source_ = nullptr;
        return opened.error;
    }
    stream_ = std::move(opened.stream);
    streamLevel_ = level;
    openFailed_ = false;
    openings_.store(1, std::memory_order_relaxed);
    level_.store(level, std::memory_order_seq_cst);
    {
        std::lock_guard lock(mutex_);
        started_ = true;
        stopping_ = false;
        wanted_ = kClosed;
    }
    controller_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "sound-device");
        control();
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
    streamLevel_ = kClosed;
    level_.store(kClosed, std::memory_order_seq_cst);
    device_->end();
    source_ = nullptr;
}

void RestingAudioOutput::wake(SoundUrgency urgency) {
    // Counted before the level is read; see level_.
    wakes_.fetch_add(1, std::memory_order_seq_cst);
    const Level needed = urgency == SoundUrgency::prompt ? kOpenPrompt : kOpenRelaxed;
    if (level_.load(std::memory_order_seq_cst) >= needed) return;
    {
        std::lock_guard lock(mutex_);
        if (!started_) return;
        wanted_ = std::max(wanted_, needed);
    }
    changed_.notify_one();
}

std::uint32_t RestingAudioOutput::openPeriodFrames() const {
    switch (level_.load(std::memory_order_relaxed)) {
        case kOpenPrompt:
            return timings_.promptPeriodFrames;
        case kOpenRelaxed:
            return timings_.relaxedPeriodFrames;
        default:
            return 0;
    }
}

void RestingAudioOutput::renderInterleaved(float* interleaved, std::uint32_t frameCount) {
    // Read before the source looks at its voices: a sound queued before a
    // wake counted here is heard in this very pull.
    const std::uint64_t wakesBefore = wakes_.load(std::memory_order_seq_cst);
    float* channels[kOutputChannels] = {left_.data(), right_.data()};
    bool silent = true;
    for (std::uint32_t done = 0; done < frameCount;) {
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
        restDue_.store(true, std::memory_order_release);
    }
}

void RestingAudioOutput::reopen(Level level, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    // Make before break: the old stream stays connected, playing silence,
    // until the new one plays, so the sink is never left without a stream.
    if (stream_) stream_->silence(true);
    // No stream calls the renderer now, so its counters are ours.
    silentFrames_ = 0;
    restDue_.store(false, std::memory_order_relaxed);
    const std::uint32_t period =
        level == kOpenPrompt ? timings_.promptPeriodFrames : timings_.relaxedPeriodFrames;
    SoundDevice::Opened opened = device_->open(period, *this);
    if (!opened.stream) {
        if (!openFailed_) {
            logLine("audio: the sound device could not be opened again: " + opened.error +
                    "; trying again with the next sound");
        }
        openFailed_ = true;
        if (stream_ && !stream_->isLost()) {
            stream_->silence(false);  // the old period plays on
        } else {
            stream_.reset();
            streamLevel_ = kClosed;
        }
        level_.store(streamLevel_, std::memory_order_seq_cst);
        lock.lock();
        return;
    }
    std::unique_ptr<SoundStream> old = std::exchange(stream_, std::move(opened.stream));
    streamLevel_ = level;
    level_.store(level, std::memory_order_seq_cst);
    openings_.fetch_add(1, std::memory_order_relaxed);
    if (openFailed_) logLine("audio: the sound device is open again");
    openFailed_ = false;
    old.reset();  // what it still held is dropped; the new stream has the sound
    lock.lock();
}

void RestingAudioOutput::control() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto level = static_cast<Level>(level_.load(std::memory_order_relaxed));
        if (wanted_ != kClosed && wanted_ <= level) wanted_ = kClosed;

        if (wanted_ != kClosed) {
            // A click while resting, or any sound while no stream is open:
            // the queued sound plays from its start on the new stream.
            const Level target = std::exchange(wanted_, kClosed);
            reopen(target, lock);
            continue;
        }

        if (level != kClosed && stream_->isLost()) {
            logLine("audio: the sound device went away; opening it again");
            level_.store(kClosed, std::memory_order_seq_cst);
            lock.unlock();
            stream_.reset();
            streamLevel_ = kClosed;
            lock.lock();
            reopen(kOpenRelaxed, lock);
            continue;
        }

        if (level == kOpenPrompt && restDue_.load(std::memory_order_acquire)) {
            const std::uint64_t heard = restWakes_.load(std::memory_order_relaxed);
            level_.store(kOpenRelaxed, std::memory_order_seq_cst);
            // Wakes counted from here on see the long period and ask for the
            // short one; one counted since the output was last judged
            // inaudible may have found the short period and asked for
            // nothing: then the short period stays.
            if (wakes_.load(std::memory_order_seq_cst) == heard) {
                reopen(kOpenRelaxed, lock);
                continue;
            }
            // Judged again at the next check, once that sound has played.
            level_.store(kOpenPrompt, std::memory_order_seq_cst);
            restDue_.store(false, std::memory_order_relaxed);
        }

        if (level == kClosed) {
            changed_.wait(lock, [this] { return stopping_ || wanted_ != kClosed; });
        } else {
            changed_.wait_for(lock, timings_.restCheckInterval,
                              [this, level] { return stopping_ || wanted_ > level; });
        }
    }
}

}  // namespace varnelo::platform
