// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/audio/sdl_audio_output.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/resting_audio_output.h"
#include "tests/support/wait.h"

namespace varnelo::platform {
namespace {

using test::waitUntil;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
  public:
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    void remember(const char* name) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points SDL at its file-writing driver, writing without delay to a file
// named for this test and process in the temporary folder; returns the file.
fs::path useDiskDriver(ScopedEnvironment& environment, const std::string& name) {
    fs::path file = fs::temp_directory_path() /
                    ("varnelo-disk-" + name + "-" + std::to_string(::getpid()) + ".raw");
    environment.set("SDL_AUDIODRIVER", "disk");
    environment.set("SDL_DISKAUDIOFILE", file.string());
    environment.set("SDL_DISKAUDIODELAY", "0");
    return file;
}

// Left and right each a constant of their own, counting the frames pulled.
class TwoConstants final : public AudioRenderSource {
  public:
    void renderOutput(float* const* channels, std::uint32_t channelCount,
                      std::uint32_t frameCount) override {
        channelCountSeen = channelCount;
        std::fill_n(channels[0], frameCount, 0.25f);
        std::fill_n(channels[1], frameCount, -0.5f);
        frames += frameCount;
    }
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint32_t> channelCountSeen{0};
};

// The message SDL itself gives when its audio cannot be initialised in the
// current environment.
std::string sdlInitMessage() {
    SDL_ClearError();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return "";
    }
    return SDL_GetError();
}

TEST(SdlAudioOutput, FailsWithSdlsMessageWhenTheForcedDriverCannotStart) {
    ScopedEnvironment environment;
    environment.set("SDL_AUDIODRIVER", "pulseaudio");
    environment.set("PULSE_SERVER", "unix:/nonexistent/varnelo-test/native");
    TwoConstants source;
    auto output = makeSdlAudioOutput();
    const auto message = output->start(source);
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->empty());
    EXPECT_EQ(*message, sdlInitMessage());
    std::printf("SDL says: %s\n", message->c_str());
    output->stop();  // nothing was started
    EXPECT_EQ(source.frames, 0u);
}

TEST(SdlAudioOutput, FailsWithSdlsMessageWhenTheDeviceCannotBeOpened) {
    ScopedEnvironment environment;
    environment.set("SDL_AUDIODRIVER", "alsa");
    environment.set("AUDIODEV", "varnelo_no_such_device");
    TwoConstants source;
    auto output = makeSdlAudioOutput();
    const auto message = output->start(source);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->rfind("ALSA: Couldn't open audio device", 0), 0u) << *message;
    // The failed open gave back the audio subsystem it took.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

TEST(SdlAudioOutput, PlaysStereoFloatAt44100InterleavedForTheDevice) {
    ScopedEnvironment environment;
    const fs::path file = useDiskDriver(environment, "audio");
    TwoConstants source;
    auto output = makeSdlAudioOutput();
    ASSERT_EQ(output->start(source), std::nullopt);
    EXPECT_EQ(output->start(source), std::nullopt);  // already started
    ASSERT_TRUE(waitUntil([&] { return source.frames >= 44100; }));
    output->stop();
    const std::uint64_t pulled = source.frames;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(source.frames, pulled) << "pulled after stop";
    output->stop();
    EXPECT_EQ(source.channelCountSeen, 2u);

    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples;
    float value;
    while (in.read(reinterpret_cast<char*>(&value), sizeof value)) samples.push_back(value);
    fs::remove(file);
    ASSERT_GE(samples.size(), 2u * 44100u);
    // SDL writes silence while a freshly opened device is still paused; a
    // period or two of it may come before the first pull.
    std::size_t first = 0;
    while (first < samples.size() && samples[first] == 0.0f) ++first;
    EXPECT_LE(first, 2u * 4096u);
    EXPECT_EQ(first % 2, 0u);
    for (std::size_t i = first; i + 1 < samples.size(); i += 2) {
        ASSERT_EQ(samples[i], 0.25f) << "frame " << i / 2;
        ASSERT_EQ(samples[i + 1], -0.5f) << "frame " << i / 2;
    }
}

// At the process's end a stopped output pulls nothing more, but its device
// is only paused and the audio system stays up for the kernel to close: SDL
// would otherwise wait out twice the device's buffer before the exit.
TEST(SdlAudioOutput, AtTheProcessEndAStoppedDevicePullsNothingMoreAndIsLeftOpen) {
    ScopedEnvironment environment;
    const fs::path file = useDiskDriver(environment, "end");
    TwoConstants source;
    auto output = makeSdlAudioOutput();
    ASSERT_EQ(output->start(source), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return source.frames >= 4096; }));
    leaveSoundDevicesToTheProcessEnd();
    output->stop();
    const std::uint64_t pulled = source.frames;
    const auto written = fs::file_size(file);
    // The paused device goes on writing its silence: it was not closed.
    ASSERT_TRUE(waitUntil([&] { return fs::file_size(file) > written + 8 * 4096; }));
    EXPECT_EQ(source.frames, pulled) << "pulled after stop";
    EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    fs::remove(file);
}

// The disk driver writes a file that every opening would start afresh, so
// its device never rests, however long the silence.
TEST(SdlAudioOutput, TheFileWritingDriverNeverRests) {
    ScopedEnvironment environment;
    const fs::path file = useDiskDriver(environment, "rest");
    struct Silence final : AudioRenderSource {
        void renderOutput(float* const* channels, std::uint32_t channelCount,
                          std::uint32_t frameCount) override {
            for (std::uint32_t c = 0; c < channelCount; ++c)
                std::fill_n(channels[c], frameCount, 0.0f);
            frames += frameCount;
        }
        std::atomic<std::uint64_t> frames{0};
    } source;
    auto output = std::dynamic_pointer_cast<RestingAudioOutput>(makeSdlAudioOutput());
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->start(source), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return source.frames >= 6u * 44100u; }, 20s));
    // Long past a rest's worth of silence: the controller has looked at the
    // stream twice more since, and would have let it rest by now.
    const std::uint64_t looks = output->looks();
    ASSERT_TRUE(waitUntil([&] { return output->looks() >= looks + 2; }, 20s));
    EXPECT_EQ(output->openPeriodFrames(), kSdlRequestedBufferFrames);
    EXPECT_EQ(output->openings(), 1u);
    output->stop();
    EXPECT_GE(fs::file_size(file), 6u * 44100u * 2u * sizeof(float));
    fs::remove(file);
}

}  // namespace
}  // namespace varnelo::platform
