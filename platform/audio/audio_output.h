#pragma once
// The seam between the audio graph and whatever plays its output: a sound
// device, or nothing at all when a program renders offline. The graph hands
// an output the thing to pull from; the output decides when to pull.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnelo::platform {

// The one format every output is opened with: 44 100 frames a second, two
// channels of 32-bit float samples.
inline constexpr int kOutputSampleRate = 44100;
inline constexpr std::uint32_t kOutputChannels = 2;

// What an output pulls its samples from.
class AudioRenderSource {
  public:
    virtual ~AudioRenderSource() = default;

    // Fills `frameCount` frames of each of the `channelCount` deinterleaved
    // float buffers in `channels`.
    // Thread: the output's render thread only; calls never overlap.
    // Real-time safe: must be (no allocation, lock, log or system call).
    virtual void renderOutput(float* const* channels, std::uint32_t channelCount,
                              std::uint32_t frameCount) = 0;
};

// How soon a sound just queued in the source must be heard.
enum class SoundUrgency : std::uint8_t {
    // Music while nobody types: a long device period, and the lateness and
    // coarser timing that come with it, will do.
    relaxed,
    // A key's click, or music that follows the typing: the short period.
    prompt,
};

class AudioOutput {
  public:
    virtual ~AudioOutput() = default;

    // Opens the output and starts pulling from `source`, which must outlive
    // the next stop(). Returns nothing on success, or the output's own
    // message of why it could not start. Starting a started output does
    // nothing and succeeds.
    // Thread: the owner's. Real-time safe: no.
    virtual std::optional<std::string> start(AudioRenderSource& source) = 0;

    // Stops pulling: when it returns, the source is not being called and
    // will not be called again. Stopping a stopped output does nothing.
    // Thread: the owner's, never the render thread. Real-time safe: no.
    virtual void stop() = 0;

    // A sound was just queued in the source. An output that rests its
    // device while the source is silent (see RestingAudioOutput) makes sure
    // it plays with a period that suits `urgency`; others ignore it. Safe
    // on a stopped output.
    // Thread: any but the render thread. Never waits for the device.
    virtual void wake(SoundUrgency urgency) { static_cast<void>(urgency); }

    // A prompt sound is about to be queued in the source; its wake()
    // follows once it is. An output that drops what it renders until its
    // period suits such a sound (see RestingAudioOutput) stops pulling the
    // source from here on, so that the sound is not rendered into what is
    // dropped however long the caller takes to queue it. Safe on a stopped
    // output. Thread: any but the render thread. Never waits for the device.
    virtual void promptSoundComing() {}
};

// Makes the output an audio engine plays through; tests give a fake, the
// application the sound device, the offline renderer a device-less output.
using AudioOutputFactory = std::function<std::shared_ptr<AudioOutput>()>;

}  // namespace varnelo::platform
