#include "platform/audio/resting_audio_output.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "platform/core/log.h"

namespace varnelo::platform {
namespace {

// The source is pulled in pieces of at most this many frames, so the
// deinterleaving buffers have a fixed size whatever period the device chose.
constexpr std::uint32_t kChunkFrames = 1024;

// Output below this (2^-20, about -120 dBFS, under the smallest step of a
// 20-bit converter) counts as silence for resting the device. The effects'
// tails fall below it seconds before they reach exact zero; while the
// device rests the graph is not pulled, so what is left of a tail waits,
// inaudible, and decays once the next sound wakes the device.
constexpr float kInaudible = 1.0f / static_cast<float>(1 << 20);

}  // namespace

RestingAudioOutput::RestingAudioOutput(std::unique_ptr<SoundDevice> device,
                                       RestingOutputTimings timings)
    : device_(std::move(device)),
      timings_(timings),
      mayRest_(device_->mayRest()),
      left_(kChunkFrames),
      right_(kChunkFrames) {}

RestingAudioOutput::~RestingAudioOutput() {
    stop();
}

std::optional<std::string> RestingAudioOutput::start(AudioRenderSource& source) {
    if (controller_.joinable()) return std::nullopt;
    if (auto error = device_->begin()) return error;
    source_ = &source;
    silentFrames_ = 0;
    restDue_.store(false, std::memory_order_relaxed);
    openings_.store(0, std::memory_order_relaxed);
    if (auto error = device_->open(timings_.promptPeriodFrames, *this)) {
        device_->end();
        source_ = nullptr;
        return error;
    }
    openings_.store(1, std::memory_order_relaxed);
    level_.store(kOpenPrompt, std::memory_order_seq_cst);
    {
        std::lock_guard lock(mutex_);
        started_ = true;
        stopping_ = false;
        wanted_ = kClosed;
        openFailed_ = false;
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
    // The controller has ended, so nothing else touches the device now.
    device_->close();
    level_.store(kClosed, std::memory_order_seq_cst);
    device_->end();
    source_ = nullptr;
}

void RestingAudioOutput::wake(SoundUrgency urgency) {
    // Counted before the level is read; the controller closes in the other
    // order. Either this sees the device closing, or the controller sees
    // this count and opens the device again.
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

void RestingAudioOutput::openAt(Level level) {
    // The device is closed: nothing renders, so its counters are ours.
    silentFrames_ = 0;
    restDue_.store(false, std::memory_order_relaxed);
    const std::uint32_t period =
        level == kOpenPrompt ? timings_.promptPeriodFrames : timings_.relaxedPeriodFrames;
    if (auto error = device_->open(period, *this)) {
        if (!openFailed_) {
            logLine("audio: the sound device could not be opened again: " + *error +
                    "; trying again with the next sound");
        }
        openFailed_ = true;
        return;
    }
    if (openFailed_) logLine("audio: the sound device is open again");
    openFailed_ = false;
    openings_.fetch_add(1, std::memory_order_relaxed);
    level_.store(level, std::memory_order_seq_cst);
}

void RestingAudioOutput::closeDevice(std::uint64_t wakesSeen, std::unique_lock<std::mutex>& lock) {
    level_.store(kClosed, std::memory_order_seq_cst);
    // Wakes counted from here on see the device closed and ask for it
    // through wanted_; those between `wakesSeen` and here may have found it
    // open and asked for nothing, and their sounds would wait for the next
    // one: for them the device opens again at once, short.
    const std::uint64_t wakesAtClosing = wakes_.load(std::memory_order_seq_cst);
    lock.unlock();
    device_->close();
    lock.lock();
    if (wakesAtClosing != wakesSeen) wanted_ = std::max(wanted_, kOpenPrompt);
}

void RestingAudioOutput::control() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const auto level = static_cast<Level>(level_.load(std::memory_order_relaxed));
        if (wanted_ != kClosed && wanted_ <= level) wanted_ = kClosed;

        if (wanted_ != kClosed) {
            // Closed, or open with the long period while a click waits: the
            // queued sound plays from its start once the device is open.
            const Level target = wanted_;
            wanted_ = kClosed;
            lock.unlock();
            if (level != kClosed) {
                level_.store(kClosed, std::memory_order_seq_cst);
                device_->close();
            }
            openAt(target);
            lock.lock();
            continue;
        }

        if (level != kClosed && device_->isLost()) {
            logLine("audio: the sound device went away; it opens again with the next sound");
            closeDevice(wakes_.load(std::memory_order_seq_cst), lock);
            continue;
        }

        if (level != kClosed && restDue_.load(std::memory_order_acquire)) {
            closeDevice(restWakes_.load(std::memory_order_relaxed), lock);
            continue;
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
