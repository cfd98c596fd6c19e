/*
 * Plays a tone through the real audio engine and its SDL output into a private PulseAudio daemon,
 * then checks what the daemon's sink received. The fixture redirects the environment, launches the
 * daemon and waits for its socket before the test body runs. Sound then travels from the tone
 * callback through the mixer and SDL into the null sink, whose monitor a separate recorder process
 * writes to a file. The samples are read only after that recorder has exited. Teardown ends the
 * child processes before it restores the environment and deletes the directory.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/sdl_audio_output.h"
#include "synth/audio_engine.h"
#include "synth/audio_source_node.h"

extern char** environ;

namespace varnelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `std::min` turns a failed `find` into the string's length, so the last entry is tried as well.
// With "/bin:/usr/bin" (13 characters) the passes test "/bin", then "/usr/bin", and `start`
// becomes 14, which ends the loop.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Returns the child's pid, or -1 if it could not be launched. The child gets `environ` as it
// stands at the call, so environment changes must come first.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order added: descriptor 1 must already be the log when 2 is made a
    // copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void endProcess(pid_t pid, int signal) {
    // To `kill`, 0 means the caller's process group and -1 every process it may signal, so an
    // unset pid must not get through.
    if (pid <= 0) return;
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A private PulseAudio daemon with one null sink, in a fresh runtime
// directory, for the length of one test.
class PulseAudioNullSink : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onPath("pulseaudio") || !onPath("parecord")) {
            GTEST_SKIP() << "pulseaudio or parecord is not installed";
        }
        // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/varnelo-pulse-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        const fs::path runtime = root_ / "run";
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER", "SDL_AUDIODRIVER"}) {
            const char* old = std::getenv(name);
            // `nullopt` records a variable that was unset, so that teardown unsets it instead of
            // leaving it empty.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv("PULSE_SERVER");
        ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);

        daemon_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--log-target=stderr", "-L",
                         "module-null-sink sink_name=nullsink rate=44100 channels=2", "-L",
                         "module-native-protocol-unix auth-anonymous=1"},
                        root_ / "pulseaudio.log");
        ASSERT_GT(daemon_, 0);
        const fs::path socket = runtime / "pulse" / "native";
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        // `spawn` returns before the daemon is listening, so the socket's appearance serves as the
        // sign that it is up.
        while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(fs::exists(socket)) << "the PulseAudio daemon did not come up";
    }

    // Also runs when `SetUp` skipped or failed part way; pids still at -1 and an empty `root_`
    // make those steps do nothing.
    void TearDown() override {
        endProcess(recorder_, SIGINT);
        endProcess(daemon_, SIGTERM);
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        if (!root_.empty()) fs::remove_all(root_);
    }

    // Records the null sink's monitor as raw float32 stereo.
    void startRecording() {
        recorder_ = spawn({"parecord", "-d", "nullsink.monitor", "--raw", "--format=float32le",
                           "--rate=44100", "--channels=2", "--latency-msec=20",
                           (root_ / "monitor.raw").string()},
                          root_ / "parecord.log");
        ASSERT_GT(recorder_, 0);
    }

    std::vector<float> stopRecording() {
        endProcess(recorder_, SIGINT);
        // The pid has been reaped and may be reused, so `TearDown` must not signal it again.
        recorder_ = -1;
        std::ifstream in(root_ / "monitor.raw", std::ios::binary);
        std::vector<float> samples;
        float value;
        while (in.read(reinterpret_cast<char*>(&value), sizeof value)) samples.push_back(value);
        return samples;
    }

    fs::path root_;
    pid_t daemon_ = -1;
    pid_t recorder_ = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PulseAudioNullSink, PlaysTheGraphsNotesOnTheDeviceAndSilenceBeforeThem) {
    startRecording();
    // An idle null sink sleeps with a long latency; let the recorder settle.
    std::this_thread::sleep_for(2s);

    // A 440 Hz tone at amplitude 0.25 from the moment `play` is set, the
    // same on both channels, straight into the main mixer.
    std::atomic<bool> play{false};
    // `phase` lives in the callback, so the sine continues smoothly from one pull to the next, and
    // it stays at 0 until `play` is set.
    auto tone = std::make_shared<synth::AudioSourceNode>(
        [&play, phase = 0.0](bool& isSilence, const synth::AudioTimeStamp&, std::uint32_t n,
                             synth::AudioBufferList& list) mutable {
            if (!play.load(std::memory_order_relaxed)) {
                isSilence = true;
                return 0;
            }
            for (std::uint32_t i = 0; i < n; ++i) {
                const auto v = static_cast<float>(0.25 * std::sin(phase));
                phase += 2.0 * M_PI * 440.0 / 44100.0;
                list.buffers[0].data[i] = v;
                list.buffers[1].data[i] = v;
            }
            return 0;
        });
    // Declared after `play` and `tone`, so an early return destroys the engine before the flag
    // that the callback reads by reference.
    synth::AudioEngine engine(platform::makeSdlAudioOutput);
    engine.attachNode(tone);
    engine.connect(tone, engine.mainMixerNode(), synth::AudioFormat::standard(44100, 2));
    const auto error = engine.start();
    ASSERT_EQ(error, nullptr) << error->localizedDescription();
    std::this_thread::sleep_for(1s);
    play = true;
    std::this_thread::sleep_for(1500ms);
    engine.stop();
    // Leaves time for sound still on its way through the daemon to reach the recorder.
    std::this_thread::sleep_for(300ms);
    const std::vector<float> samples = stopRecording();

    const std::size_t frames = samples.size() / 2;
    ASSERT_GT(frames, 44100u * 2) << "the recording is too short";
    std::size_t onset = frames;
    for (std::size_t i = 0; i < frames; ++i) {
        // A frame's left sample is at 2i and its right at 2i + 1. The tone starts at 0 and its
        // second sample is about 0.0157, already over this threshold.
        if (std::abs(samples[2 * i]) > 0.01f) {
            onset = i;
            break;
        }
    }
    ASSERT_LT(onset, frames) << "the tone never reached the device";
    // Silent before the note: the second before it was played is recorded
    // and holds nothing.
    ASSERT_GT(onset, 44100u / 2);
    float before = 0;
    for (std::size_t i = 0; i < onset; ++i) {
        before = std::max({before, std::abs(samples[2 * i]), std::abs(samples[2 * i + 1])});
    }
    EXPECT_LT(before, 1e-4f);
    // Not silent where it was played: a second of the tone at its level,
    // on both channels alike.
    ASSERT_GT(frames, onset + 44100u);
    double left = 0, right = 0;
    // Skips the first 441 frames (10 ms) after the onset and sums the remaining 43659; the
    // assertion above keeps the indices within the recording.
    for (std::size_t i = onset + 441; i < onset + 44100; ++i) {
        left += double(samples[2 * i]) * samples[2 * i];
        right += double(samples[2 * i + 1]) * samples[2 * i + 1];
    }
    // A sine's RMS is its amplitude over the square root of 2, here about 0.177, so the 20%
    // tolerance accepts roughly 0.141 to 0.212.
    const double expected = 0.25 / std::sqrt(2.0);
    EXPECT_NEAR(std::sqrt(left / (44100 - 441)), expected, 0.2 * expected);
    EXPECT_NEAR(std::sqrt(right / (44100 - 441)), expected, 0.2 * expected);
    std::printf("onset at %.3f s of the recording, tone RMS %.4f / %.4f\n", onset / 44100.0,
                std::sqrt(left / (44100 - 441)), std::sqrt(right / (44100 - 441)));
}

}  // namespace
}  // namespace varnelo
