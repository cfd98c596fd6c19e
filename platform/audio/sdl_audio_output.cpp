// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/audio/sdl_audio_output.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/audio/resting_audio_output.h"

namespace varnelo::platform {
namespace {

// Set once, when the process starts to end; read by whoever lets a device go.
std::atomic<bool> processEnding{false};

std::string sdlMessage(const char* fallback) {
    const char* text = SDL_GetError();
    if (text == nullptr || *text == '\0') return fallback;
    return text;
}

// One opened SDL device: SDL runs its own thread per device, so two can
// play at once while the period changes.
class SdlSoundStream final : public SoundStream {
  public:
    explicit SdlSoundStream(InterleavedRenderer& renderer) : renderer_(renderer) {}

    ~SdlSoundStream() override {
        if (device_ == 0) return;
        // Closing waits for a callback in progress and ends the device's
        // thread, so nothing pulls from the renderer once this returns;
        // pausing, at the end, does the same for the callback.
        if (processEnding.load(std::memory_order_acquire)) {
            SDL_PauseAudioDevice(device_, 1);
        } else {
            SDL_CloseAudioDevice(device_);
        }
    }

    // Returns SDL's message on failure.
    std::optional<std::string> open(std::uint32_t periodFrames) {
        SDL_AudioSpec wanted{};
        wanted.freq = kOutputSampleRate;
        wanted.format = AUDIO_F32SYS;
        wanted.channels = static_cast<Uint8>(kOutputChannels);
        wanted.samples = static_cast<Uint16>(periodFrames);
        wanted.callback = &SdlSoundStream::callback;
        wanted.userdata = this;
        SDL_AudioSpec obtained{};
        SDL_ClearError();
        // No allowed changes: SDL converts to whatever the device really
        // runs at, so the callback always sees 44 100 Hz stereo float.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
        if (device_ == 0) return sdlMessage("The audio device could not be opened.");
        SDL_PauseAudioDevice(device_, 0);
        return std::nullopt;
    }

    // Pausing takes the device's lock, which SDL holds around each
    // callback: once it returns no callback runs until resumed.
    void silence(bool silenced) override { SDL_PauseAudioDevice(device_, silenced ? 1 : 0); }

    bool isLost() const override { return SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED; }

  private:
    // Thread: SDL's audio thread. Real-time safe: yes.
    static void callback(void* userdata, Uint8* stream, int length) {
        auto* self = static_cast<SdlSoundStream*>(userdata);
        const auto frames = static_cast<std::uint32_t>(length) / (sizeof(float) * kOutputChannels);
        self->renderer_.renderInterleaved(reinterpret_cast<float*>(stream), frames);
    }

    InterleavedRenderer& renderer_;
    SDL_AudioDeviceID device_ = 0;
};

class SdlSoundDevice final : public SoundDevice {
  public:
    ~SdlSoundDevice() override { end(); }

    std::optional<std::string> begin() override {
        if (initialised_) return std::nullopt;
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Varnelo");
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Typing sounds");
        SDL_ClearError();
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            return sdlMessage("The audio system could not be initialised.");
        }
        initialised_ = true;
        // The disk driver writes a file, which every opening starts afresh.
        const char* driver = SDL_GetCurrentAudioDriver();
        mayRest_ = driver == nullptr || std::strcmp(driver, "disk") != 0;
        return std::nullopt;
    }

    void end() override {
        if (!initialised_) return;
        // Quitting the subsystem closes its devices, with the same wait.
        if (!processEnding.load(std::memory_order_acquire)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
        initialised_ = false;
    }

    Opened open(std::uint32_t periodFrames, InterleavedRenderer& renderer) override {
        auto stream = std::make_unique<SdlSoundStream>(renderer);
        if (auto error = stream->open(periodFrames)) return {nullptr, *error};
        return {std::move(stream), {}};
    }

    bool mayRest() const override { return mayRest_; }

  private:
    bool initialised_ = false;
    bool mayRest_ = true;
};

}  // namespace

void leaveSoundDevicesToTheProcessEnd() {
    processEnding.store(true, std::memory_order_release);
}

std::shared_ptr<AudioOutput> makeSdlAudioOutput() {
    return std::make_shared<RestingAudioOutput>(
        std::make_unique<SdlSoundDevice>(),
        RestingOutputTimings{.promptPeriodFrames = kSdlRequestedBufferFrames,
                             .relaxedPeriodFrames = kSdlRelaxedBufferFrames});
}

}  // namespace varnelo::platform
