// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/varnelo_render/offline_render.h"

namespace varnelo::tools {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
    // Stays -1 when the pipe cannot be opened or the program ends by a signal, so neither case
    // looks like one of the tool's own exit codes.
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs the built tool with `arguments` and collects what it printed.
ToolRun runTool(const std::string& arguments) {
    ToolRun run;
    // The shell splits the arguments at spaces, and the redirection folds standard error into the
    // pipe so that one loop reads both streams. The tool therefore sees a pipe, not a terminal, on
    // both.
    const std::string command = std::string(VARNELO_RENDER_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buffer{};
    std::size_t n;
    // Reads to the end of the stream before closing: a tool with much to say would otherwise be
    // cut off when the pipe goes away.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // pclose returns an encoded wait status, so exit code 2 has to be unpacked before a test can
    // compare it with 2.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string readBytes(const fs::path& file) {
    // file_size throws when the file does not exist, which fails the calling test instead of
    // comparing empty strings.
    std::string bytes(fs::file_size(file), '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

class VarneloRender : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's
        // directory. Tests within one process reuse the name, which works because TearDown removes
        // the directory after each.
        dir_ = fs::temp_directory_path() / ("varnelo-render-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file(const std::string& name) const { return dir_ / name; }

    fs::path dir_;
};

TEST_F(VarneloRender, WritesTheSameBytesForTheSameSeedAndOtherBytesForAnother) {
    const std::string common = "--seconds 3 --keys-per-second 8 --sound-preset 2 ";
    const ToolRun a = runTool(common + "--seed 1 --out " + file("a.wav").string());
    const ToolRun b = runTool(common + "--seed 1 --out " + file("b.wav").string());
    const ToolRun c = runTool(common + "--seed 2 --out " + file("c.wav").string());
    ASSERT_EQ(a.status, 0) << a.output;
    ASSERT_EQ(b.status, 0) << b.output;
    ASSERT_EQ(c.status, 0) << c.output;
    const std::string bytesA = readBytes(file("a.wav"));
    // Three seconds of samples take 3 × 44100 × 2 channels × 4 bytes = 1,058,400 bytes; the file
    // must be larger because the header comes on top.
    EXPECT_GT(bytesA.size(), 3u * 44100 * 2 * 4);
    EXPECT_EQ(bytesA, readBytes(file("b.wav")));
    EXPECT_NE(bytesA, readBytes(file("c.wav")));
}

TEST_F(VarneloRender, WritesFloatStereoAt44100AndSummarisesWhatItWrote) {
    const ToolRun run =
        runTool("--seconds 10 --keys-per-second 8 --sound-preset 2 --seed 1 --out " +
                file("x.wav").string());
    ASSERT_EQ(run.status, 0) << run.output;
    SF_INFO info{};
    SNDFILE* wav = sf_open(file("x.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(wav, nullptr);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.frames, 441000);
    std::vector<float> samples(static_cast<std::size_t>(info.frames) * 2);
    EXPECT_EQ(sf_readf_float(wav, samples.data(), info.frames), info.frames);
    sf_close(wav);

    double peak = 0, squares = 0;
    for (float v : samples) {
        peak = std::max(peak, std::abs(double(v)));
        squares += double(v) * v;
    }
    // The effects' gains keep this busy mix inside full scale.
    EXPECT_LE(peak, 1.0);
    EXPECT_GT(peak, 0.05);
    // The peak is worked out again from the samples read back and printed with the same six
    // decimals, which ties the summary to what is really in the file. The run of spaces after the
    // label is part of the match, so a change to the tool's column layout has to be made here too.
    char expectedPeak[64];
    std::snprintf(expectedPeak, sizeof expectedPeak, "peak          %.6f", peak);
    EXPECT_NE(run.output.find(expectedPeak), std::string::npos) << run.output;
    char expectedRms[64];
    std::snprintf(expectedRms, sizeof expectedRms, "rms           %.6f",
                  std::sqrt(squares / samples.size()));
    EXPECT_NE(run.output.find(expectedRms), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("duration      10.000 s"), std::string::npos);
    EXPECT_NE(run.output.find("beyond +-1    0 samples"), std::string::npos);
    EXPECT_NE(run.output.find("x real time"), std::string::npos);
    // Not a terminal: no progress line.
    EXPECT_EQ(run.output.find("rendering"), std::string::npos);
    std::printf("%s", run.output.c_str());
}

TEST_F(VarneloRender, SoundOnStandardOutputLeavesTheSummaryOnStandardError) {
    const fs::path wav = file("piped.wav");
    const fs::path said = file("said.txt");
    // The two streams go to separate files, so any stray text on standard output would end up
    // inside the sound data.
    const std::string command = std::string(VARNELO_RENDER_PATH) +
                                " --seconds 0.2 --keys-per-second 8 --seed 1 --out - > " +
                                wav.string() + " 2> " + said.string();
    ASSERT_EQ(std::system(command.c_str()), 0);

    SF_INFO info{};
    SNDFILE* sound = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.frames, 8820);
    EXPECT_EQ(info.channels, 2);
    sf_close(sound);
    const std::string summary = readBytes(said);
    EXPECT_NE(summary.find("duration      0.200 s (8820 frames"), std::string::npos) << summary;
    EXPECT_NE(summary.find("wrote         standard output"), std::string::npos) << summary;
}

TEST_F(VarneloRender, RefusesBadOptionsWithAMessageAndStatus2) {
    // The list covers values out of range or not numeric, an unknown option, an option missing its
    // value and a bare word. Status 2 is kept for the command line; the tool returns 1 when
    // opening, rendering or writing fails.
    for (const char* arguments :
         {"--seconds -1", "--sound-preset 9", "--click-preset x", "--bogus", "--seed", "stray"}) {
        const ToolRun run = runTool(arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_NE(run.output.find("varnelo-render: "), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("--help"), std::string::npos) << run.output;
    }
    const ToolRun help = runTool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("--keys-per-second"), std::string::npos);
}

TEST(OfflineRender, PlacesKeyPressesEvenlyAndCountsFramesFromTheSeconds) {
    EXPECT_EQ(keyPressFrame(0, 8), 0u);
    EXPECT_EQ(keyPressFrame(1, 8), 5513u);  // 5512.5 rounds away from zero
    // Press n falls at n / rate seconds, so press 8 at 8 per second and press 3 at 3 per second
    // both land on the one-second mark.
    EXPECT_EQ(keyPressFrame(8, 8), 44100u);
    EXPECT_EQ(keyPressFrame(3, 3), 44100u);
    EXPECT_EQ(keyPressFrame(0, 0), UINT64_MAX);  // no presses at all
    EXPECT_EQ(renderFrameCount(10), 441000u);
    EXPECT_EQ(renderFrameCount(0.5), 22050u);
}

TEST(OfflineRender, IsSilentWithoutKeysOrMusicAndHearsClicksOnlyWhenTheyAreOn) {
    auto measure = [](const RenderOptions& options) {
        double squares = 0;
        const std::string error =
            renderOffline(options, [&](const float* left, const float* right, std::uint32_t n) {
                for (std::uint32_t i = 0; i < n; ++i) {
                    squares += double(left[i]) * left[i] + double(right[i]) * right[i];
                }
            });
        EXPECT_EQ(error, "");
        return squares;
    };
    RenderOptions quiet;
    quiet.seconds = 2;
    // With this preset and no presses the sum must be exactly zero, so the faintest residue fails.
    // The later cases copy these options and change one setting at a time.
    quiet.soundPreset = 4;
    quiet.keysPerSecond = 0;
    EXPECT_EQ(measure(quiet), 0.0);

    RenderOptions typing = quiet;
    typing.keysPerSecond = 5;
    EXPECT_GT(measure(typing), 0.0);

    typing.clicks = false;  // presses raise the energy, but no music plays
    EXPECT_EQ(measure(typing), 0.0);
}

// The sum of squares of a whole render, and its largest magnitude.
struct Loudness {
    double squares = 0;
    double peak = 0;
};

Loudness loudnessOf(const RenderOptions& options) {
    Loudness result;
    const std::string error =
        renderOffline(options, [&](const float* left, const float* right, std::uint32_t n) {
            for (std::uint32_t i = 0; i < n; ++i) {
                result.squares += double(left[i]) * left[i] + double(right[i]) * right[i];
                // The peak covers both channels, so a loud right side cannot hide behind a quiet
                // left one.
                result.peak =
                    std::max({result.peak, std::abs(double(left[i])), std::abs(double(right[i]))});
            }
        });
    EXPECT_EQ(error, "");
    return result;
}

TEST(OfflineRender, ScalesTheMusicAndTheClicksEachByItsOwnVolume) {
    RenderOptions music;
    music.seconds = 4;
    music.keysPerSecond = 8;
    music.clicks = false;
    RenderOptions quieter = music;
    // Energy grows with the square of the volume: at 0.25 the squares shrink to 0.0625 of the
    // original, and the root of that ratio is 0.25 again.
    quieter.musicVolume = 0.25;
    // The level holds from the first frame, so the whole render scales.
    EXPECT_NEAR(std::sqrt(loudnessOf(quieter).squares / loudnessOf(music).squares), 0.25, 1e-4);
    RenderOptions clicksUntouched = music;
    clicksUntouched.clickVolume = 0;  // no clicks play anyway
    // Exact equality is possible because both renders use the same default seed and differ in
    // nothing but a volume that has no sound to act on.
    EXPECT_EQ(loudnessOf(clicksUntouched).squares, loudnessOf(music).squares);

    RenderOptions clicks;
    clicks.seconds = 2;
    clicks.keysPerSecond = 8;
    // Preset 4 leaves the clicks as the one thing to measure, so the music volume must not change
    // the sum below.
    clicks.soundPreset = 4;
    RenderOptions louder = clicks;
    louder.clickVolume = 2;
    EXPECT_NEAR(std::sqrt(loudnessOf(louder).squares / loudnessOf(clicks).squares), 2.0, 1e-4);
    RenderOptions musicMuted = clicks;
    musicMuted.musicVolume = 0;
    EXPECT_EQ(loudnessOf(musicMuted).squares, loudnessOf(clicks).squares);
}

TEST(OfflineRender, NeverClipsWithBothVolumesAtTwiceUnderFastTyping) {
    double loudest = 0;
    for (std::int64_t sound = 0; sound <= 4; ++sound) {
        for (std::int64_t click = 0; click <= 3; ++click) {
            RenderOptions options;
            options.seconds = 8;
            options.keysPerSecond = 20;
            options.soundPreset = sound;
            options.clickPreset = click;
            options.musicVolume = 2;
            options.clickVolume = 2;
            const double peak = loudnessOf(options).peak;
            // The message names the pair of presets, since the loops make 5 × 4 = 20 renders and
            // carry on after a failure.
            EXPECT_LE(peak, 1.0) << "sound " << sound << ", clicks " << click;
            loudest = std::max(loudest, peak);
        }
    }
    std::printf("loudest peak at 200 %%/200 %%, 20 keys/s: %.4f\n", loudest);
}

}  // namespace
}  // namespace varnelo::tools
