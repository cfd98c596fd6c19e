#include "platform/audio/sdl_audio_output.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <string>

namespace varnelo::platform {
namespace {

// The render source is pulled in pieces of at most this many frames, so the
// deinterleaving buffers have a fixed size whatever period the device chose.
constexpr std::uint32_t kChunkFrames = 1024;

std::string sdlMessage(const char* fallback) {
    const char* text = SDL_GetError();
    if (text == nullptr || *text == '\0') return fallback;
    return text;
}

class SdlAudioOutput final : public AudioOutput {
  public:
    ~SdlAudioOutput() override { stop(); }

    std::optional<std::string> start(AudioRenderSource& source) override {
        if (device_ != 0) return std::nullopt;
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "Varnelo");
        SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, "Typing sounds");
        SDL_ClearError();
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            return sdlMessage("The audio system could not be initialised.");
        }
        source_ = &source;
        SDL_AudioSpec wanted{};
        wanted.freq = kOutputSampleRate;
        wanted.format = AUDIO_F32SYS;
        wanted.channels = static_cast<Uint8>(kOutputChannels);
        wanted.samples = kSdlRequestedBufferFrames;
        wanted.callback = &SdlAudioOutput::callback;
        wanted.userdata = this;
        SDL_AudioSpec obtained{};
        // No allowed changes: SDL converts to whatever the device really
        // runs at, so the callback always sees 44 100 Hz stereo float.
        device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
        if (device_ == 0) {
            std::string message = sdlMessage("The audio device could not be opened.");
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            source_ = nullptr;
            return message;
        }
        SDL_PauseAudioDevice(device_, 0);
        return std::nullopt;
    }

    void stop() override {
        if (device_ == 0) return;
        // Closing waits for a callback in progress and ends the device's
        // thread, so nothing pulls from the source once this returns.
        SDL_CloseAudioDevice(device_);
        device_ = 0;
        source_ = nullptr;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

  private:
    // Thread: SDL's audio thread. Real-time safe: yes.
    static void callback(void* userdata, Uint8* stream, int length) {
        static_cast<SdlAudioOutput*>(userdata)->render(reinterpret_cast<float*>(stream),
                                                       static_cast<std::uint32_t>(length));
    }

    // Thread: SDL's audio thread. Real-time safe: yes.
    void render(float* interleaved, std::uint32_t byteCount) {
        std::uint32_t frames = byteCount / (sizeof(float) * kOutputChannels);
        float* channels[kOutputChannels] = {left_.data(), right_.data()};
        while (frames > 0) {
            const std::uint32_t n = std::min(frames, kChunkFrames);
            source_->renderOutput(channels, kOutputChannels, n);
            for (std::uint32_t i = 0; i < n; ++i) {
                interleaved[2 * i] = left_[i];
                interleaved[2 * i + 1] = right_[i];
            }
            interleaved += 2 * n;
            frames -= n;
        }
    }

    SDL_AudioDeviceID device_ = 0;
    AudioRenderSource* source_ = nullptr;  // set while the device is open
    std::array<float, kChunkFrames> left_{};
    std::array<float, kChunkFrames> right_{};
};

}  // namespace

std::shared_ptr<AudioOutput> makeSdlAudioOutput() {
    return std::make_shared<SdlAudioOutput>();
}

}  // namespace varnelo::platform
