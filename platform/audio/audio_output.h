// SPDX-License-Identifier: GPL-3.0-or-later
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

// The two parts of what a source plays, which an output may play apart:
// the clicks, dry and short, that must be heard the moment their key goes
// down; and the music with its echo and reverb, which may come a little
// later.
enum class OutputPart : std::uint8_t { clicks, music };

// What an output pulls its samples from.
class AudioRenderSource {
  public:
    virtual ~AudioRenderSource() = default;

    // Fills `frameCount` frames of each of the `channelCount` deinterleaved
    // float buffers in `channels` with the whole mix.
    // Thread: the output's render thread only; calls never overlap.
    // Real-time safe: must be (no allocation, lock, log or system call).
    virtual void renderOutput(float* const* channels, std::uint32_t channelCount,
                              std::uint32_t frameCount) = 0;

    // The same for one part alone, at its level in the mix: the two parts
    // summed are the whole mix. Each part keeps a timeline of its own, so an
    // output pulls either the whole mix or the two parts, each as its own
    // stream asks, never both ways. By default the music is the whole mix
    // and the clicks are silence.
    // Thread: the output's render thread only; calls never overlap.
    // Real-time safe: must be.
    virtual void renderPart(OutputPart part, float* const* channels, std::uint32_t channelCount,
                            std::uint32_t frameCount) {
        if (part == OutputPart::music) {
            renderOutput(channels, channelCount, frameCount);
            return;
        }
        for (std::uint32_t c = 0; c < channelCount; ++c)
            for (std::uint32_t i = 0; i < frameCount; ++i) channels[c][i] = 0.0f;
    }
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

    // A sound was just queued in the source, in `part`. An output that
    // rests while the source is silent plays it: one that plays the parts
    // apart writes a click at once (see PulseAudioOutput), one that changes
    // its device's period makes sure it suits `urgency` (see
    // RestingAudioOutput); others ignore it. Safe on a stopped output.
    // Thread: any but the render thread. Never waits for the device.
    virtual void wake(OutputPart part, SoundUrgency urgency) {
        static_cast<void>(part);
        static_cast<void>(urgency);
    }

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
