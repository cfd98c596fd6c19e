// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's timing figures:
//
//   metronome.drift_ms_per_minute  how far the 200 ms metronome timer wanders
//                                  from its grid per minute (the trend of the
//                                  least lateness of its ticks)
//   decay.ticks_per_minute         the module's own 50 ms decay timer on the
//   decay.drift_ms_per_minute      main loop, over 60 s while another thread
//                                  keeps a core busy: its rate of ticks (1200
//                                  a minute when none is lost or gained), and
//                                  its drift as above
//   latency.key_to_render_ms.p50   from the moment a key press reaches the
//   latency.key_to_render_ms.p99   process (the X11 key source calls the
//                                  module's handler) to the render callback
//                                  that outputs the first frame of its click
//
//   latency.key_to_render_after_rest_ms.p50 / .p99
//                                  the same for a press after a pause, when
//                                  the sound device rests (its stream
//                                  corked) and the click uncorks it
//
// The latency runs need Xvfb and xdotool: each starts a private X server,
// runs the real module with the real X11 key source and the real sound output,
// and types through XTEST: 200 presses 40 ms apart on the disk driver (paced
// at its buffer period, writing to /dev/null), then 8 presses 3.5 s apart on
// a private PulseAudio daemon. Without those programs it prints no latency.

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "composer/metronome_tick.h"
#include "composer/random_source.h"
#include "engine/engine.h"
#include "platform/audio/offline_audio_output.h"
#include "platform/core/main_queue.h"
#include "platform/core/repeating_timer.h"
#include "platform/core/serial_queue.h"
#include "platform/keys/key_monitor.h"
#include "platform/system.h"
#include "tests/support/private_pulse_server.h"
#include "tests/support/private_x_server.h"

namespace {

using namespace varnelo;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index =
        static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[index];
}

// ---- Timer drift ----

// Lateness of tick n against first + k × interval, k the grid point it
// belongs to (a skipped tick leaves a gap, not a shift). Scheduling noise
// only ever makes a tick later, so the least lateness of the first and of
// the last third of the run shows the trend without the noise; their
// difference over the time between the thirds is the drift.
void reportDrift(const char* name, const std::vector<Clock::time_point>& ticks,
                 std::chrono::milliseconds interval) {
    const std::size_t n = ticks.size();
    const std::size_t third = n / 3;
    const double period = static_cast<double>(interval.count());
    double worst = 0, firstLeast = 1e9, lastLeast = 1e9;
    for (std::size_t i = 0; i < n; ++i) {
        const double since = Ms(ticks[i] - ticks[0]).count();
        const double late = since - period * std::round(since / period);
        worst = std::max(worst, late);
        if (i < third) firstLeast = std::min(firstLeast, late);
        if (i >= n - third) lastLeast = std::min(lastLeast, late);
    }
    const double minutesApart = Ms(ticks[n - third] - ticks[0]).count() / 60000.0;
    const double drift = (lastLeast - firstLeast) / std::max(minutesApart, 1e-9);
    std::printf("%s: %zu ticks over %.1f s, worst lateness %.3f ms\n", name, n,
                Ms(ticks.back() - ticks.front()).count() / 1000.0, worst);
    std::printf("%s.drift_ms_per_minute %.4f\n", name, std::abs(drift));
}

// ---- Metronome drift ----

void measureMetronomeDrift(std::chrono::seconds span) {
    platform::SerialQueue queue("bench-metronome");
    // The composer's draws from the system's generator, as in the program.
    struct SystemRandom final : composer::RandomSource {
        std::uint32_t uniform(std::uint32_t n) override {
            return platform::machine().randomBelow(n);
        }
    } random;
    std::vector<Clock::time_point> ticks;
    ticks.reserve(1000);
    std::promise<void> done;
    const auto wanted = static_cast<std::size_t>(span / std::chrono::milliseconds(200)) + 1;
    std::int64_t scaleIndex = 0;
    auto timer =
        std::make_unique<platform::RepeatingTimer>(queue, std::chrono::milliseconds(200), [&] {
            if (ticks.size() >= wanted) return;
            ticks.push_back(Clock::now());
            // The composer's work, as the metronome does it at full energy.
            const auto plan = composer::composeTick(static_cast<std::int64_t>(ticks.size()), 0.9f,
                                                    0, scaleIndex, random);
            scaleIndex = plan.scaleIndex;
            if (ticks.size() == wanted) done.set_value();
        });
    done.get_future().wait();
    timer->cancel();

    reportDrift("metronome", ticks, std::chrono::milliseconds(200));
}

// ---- Decay timer ----

void measureDecayTimer(std::chrono::seconds span) {
    std::vector<Clock::time_point> ticks;
    ticks.reserve(static_cast<std::size_t>(span / std::chrono::milliseconds(50)) + 100);
    bool pressing = false;  // events of our own key presses are not ticks
    engine::EngineDependencies deps;
    deps.audioOutput = [] { return std::make_shared<platform::OfflineAudioOutput>(); };
    deps.canObserveKeys = [] { return true; };
    deps.makeKeyMonitor = [] { return std::unique_ptr<platform::KeyMonitor>(); };
    auto typingEngine = std::make_shared<engine::Engine>(std::move(deps));
    typingEngine->setSoundPreset(4);
    typingEngine->setStatusListener([&](const engine::StatusUpdate&) {
        if (!pressing) ticks.push_back(Clock::now());
    });
    if (!typingEngine->start().running()) {
        std::printf("decay: the engine did not start; not measured\n");
        return;
    }

    // The other core busy, as a user's build or browser would keep it.
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        volatile double x = 1.0;
        while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
    });
    // A key press every 2 s keeps the energy above 0, so the timer never
    // rests. The loop sleeps in poll, as the application's does.
    struct Loop {
        engine::Engine* engine;
        bool* pressing;
        bool over = false;
    } loop{typingEngine.get(), &pressing};
    g_timeout_add(
        2000,
        [](gpointer data) -> gboolean {
            auto* l = static_cast<Loop*>(data);
            *l->pressing = true;
            l->engine->registerKeyStroke();
            *l->pressing = false;
            return G_SOURCE_CONTINUE;
        },
        &loop);
    g_timeout_add(
        static_cast<guint>(span / std::chrono::milliseconds(1)),
        [](gpointer data) -> gboolean {
            static_cast<Loop*>(data)->over = true;
            return G_SOURCE_REMOVE;
        },
        &loop);
    pressing = true;
    typingEngine->registerKeyStroke();
    pressing = false;
    while (!loop.over) g_main_context_iteration(nullptr, TRUE);
    while (g_source_remove_by_user_data(&loop)) {
    }
    stop = true;
    busy.join();
    typingEngine->stop();
    // The stop step was posted before this.
    bool stepped = false;
    platform::machine().mainQueue.post([&stepped] { stepped = true; });
    while (!stepped) g_main_context_iteration(nullptr, TRUE);

    if (ticks.size() < 3) {
        std::printf("decay: only %zu ticks; not measured\n", ticks.size());
        return;
    }
    // The rate over the whole run: a lost tick lowers it, a doubled one
    // raises it, and the edges of a window cannot cut a late tick off.
    const double minutes = Ms(ticks.back() - ticks.front()).count() / 60000.0;
    std::printf("decay.ticks_per_minute %.1f\n", static_cast<double>(ticks.size() - 1) / minutes);
    reportDrift("decay", ticks, std::chrono::milliseconds(50));
}

// ---- Key to render latency ----

constexpr std::size_t kPresses = 200;

// Press and onset times, written by one thread each and read after the run.
struct LatencyProbe {
    std::array<Clock::time_point, kPresses> pressedAt{};
    std::array<Clock::time_point, kPresses> renderedAt{};
    std::atomic<std::size_t> presses{0};
    std::atomic<std::size_t> onsets{0};
    std::atomic<std::uint32_t> bufferFrames{0};
    std::atomic<bool> monitorLive{false};
    const engine::Engine* engine = nullptr;
};

// Passes the key source's presses on, stamping each as it reaches us.
class StampingKeyMonitor final : public platform::KeyMonitor {
  public:
    StampingKeyMonitor(std::unique_ptr<platform::KeyMonitor> inner, LatencyProbe& probe)
        : inner_(std::move(inner)), probe_(probe) {}
    bool start(Handler handler) override {
        probe_.monitorLive = true;
        return inner_->start([this, handler = std::move(handler)] {
            const std::size_t i = probe_.presses.load(std::memory_order_relaxed);
            if (i < kPresses) probe_.pressedAt[i] = Clock::now();
            probe_.presses.store(i + 1, std::memory_order_release);
            handler();
        });
    }
    void stop() override {
        inner_->stop();
        probe_.monitorLive = false;
    }
    std::string_view source() const override { return inner_->source(); }

  private:
    std::unique_ptr<platform::KeyMonitor> inner_;
    LatencyProbe& probe_;
};

// Sits between the device and the graph: after each render, a click voice
// whose age is at most this call's frames got its first frame in this call.
// (Looking after the render, not before, also catches a press that lands
// while the call runs; a voice triggered after it still has age 0.)
class StampingSource final : public platform::AudioRenderSource {
  public:
    StampingSource(platform::AudioRenderSource& inner, LatencyProbe& probe)
        : inner_(inner), probe_(probe) {}
    void renderOutput(float* const* channels, std::uint32_t channelCount,
                      std::uint32_t frameCount) override {
        inner_.renderOutput(channels, channelCount, frameCount);
        stampAfter(frameCount);
    }
    // An output that plays the clicks apart renders each click whole, in one
    // call that ends it: the clicks not yet begun are counted before.
    void renderPart(platform::OutputPart part, float* const* channels, std::uint32_t channelCount,
                    std::uint32_t frameCount) override {
        if (part != platform::OutputPart::clicks) {
            inner_.renderPart(part, channels, channelCount, frameCount);
            return;
        }
        std::size_t waiting = 0;
        const synth::VoicePool& clicks = probe_.engine->voices().clicks();
        for (std::size_t i = 0; i < clicks.size(); ++i) {
            if (clicks[i].active.load(std::memory_order_acquire) && clicks[i].age == 0.0) ++waiting;
        }
        inner_.renderPart(part, channels, channelCount, frameCount);
        probe_.bufferFrames.store(frameCount, std::memory_order_relaxed);
        stampOnsets(waiting);
    }

  private:
    void stampAfter(std::uint32_t frameCount) {
        probe_.bufferFrames.store(frameCount, std::memory_order_relaxed);
        const double firstCall = (frameCount + 0.5) / synth::kSampleRate;
        std::size_t fresh = 0;
        const synth::VoicePool& clicks = probe_.engine->voices().clicks();
        for (std::size_t i = 0; i < clicks.size(); ++i) {
            if (!clicks[i].active.load(std::memory_order_acquire)) continue;
            if (clicks[i].age > 0.0 && clicks[i].age <= firstCall) ++fresh;
        }
        stampOnsets(fresh);
    }
    void stampOnsets(std::size_t fresh) {
        if (fresh == 0) return;
        const auto now = Clock::now();
        std::size_t i = probe_.onsets.load(std::memory_order_relaxed);
        for (std::size_t k = 0; k < fresh && i < kPresses; ++k) probe_.renderedAt[i++] = now;
        probe_.onsets.store(i, std::memory_order_release);
    }

  private:
    platform::AudioRenderSource& inner_;
    LatencyProbe& probe_;
};

class StampingOutput final : public platform::AudioOutput {
  public:
    explicit StampingOutput(LatencyProbe& probe)
        : inner_(platform::makeSoundOutput()), probe_(probe) {}
    std::optional<std::string> start(platform::AudioRenderSource& source) override {
        source_ = std::make_unique<StampingSource>(source, probe_);
        return inner_->start(*source_);
    }
    void stop() override { inner_->stop(); }
    void wake(platform::OutputPart part, platform::SoundUrgency urgency) override {
        inner_->wake(part, urgency);
    }
    void promptSoundComing() override { inner_->promptSoundComing(); }

  private:
    std::shared_ptr<platform::AudioOutput> inner_;
    std::unique_ptr<StampingSource> source_;
    LatencyProbe& probe_;
};

bool runMainUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void pumpMainFor(std::chrono::milliseconds time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// One typing run. The steady run types kPresses presses 40 ms apart on
// SDL's disk driver; the resting run types a few presses far apart on a
// private PulseAudio server, so that the device has closed before each.
struct TypingRun {
    const char* figure;   // "latency.key_to_render_ms" or another
    const char* driver;   // SDL's audio driver; null: the sound server through libpulse
    std::size_t presses;  // at most kPresses
    int millisecondsApart;
};

void measureKeyToRender(const TypingRun& run) {
    if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0) {
        std::printf("latency: Xvfb or xdotool missing; not measured\n");
        return;
    }
    // Its log shows with the benchmark's.
    const test::PrivateXServer xvfb(/*quiet=*/false);
    const std::string& display = xvfb.display();
    if (display.empty()) {
        std::printf("latency: Xvfb did not start; not measured\n");
        return;
    }
    setenv("DISPLAY", display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("VARNELO_KEY_SOURCE", "x11", 1);
    if (run.driver != nullptr) {
        setenv("SDL_AUDIODRIVER", run.driver, 1);
    } else {
        unsetenv("SDL_AUDIODRIVER");
    }
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);

    LatencyProbe probe;
    engine::EngineDependencies deps;
    deps.audioOutput = [&probe] { return std::make_shared<StampingOutput>(probe); };
    deps.makeKeyMonitor = [&probe]() -> std::unique_ptr<platform::KeyMonitor> {
        auto inner = platform::makeKeyMonitor(platform::MainQueue::shared());
        if (!inner) return nullptr;
        return std::make_unique<StampingKeyMonitor>(std::move(inner), probe);
    };
    auto typingEngine = std::make_shared<engine::Engine>(std::move(deps));
    probe.engine = typingEngine.get();
    typingEngine->setSoundPreset(4);  // clicks only
    typingEngine->setClicksEnabled(true);

    platform::SerialQueue commands("bench-commands");
    std::atomic<int> started{0};  // 1 running, -1 failed
    commands.post([&] {
        const engine::StartResult result = typingEngine->start();
        if (result.running()) {
            started = 1;
            return;
        }
        std::printf(
            "latency: the engine did not start: %s\n",
            result.error ? result.error->localizedDescription().c_str() : "no keyboard access");
        started = -1;
    });
    runMainUntil([&] { return started != 0; }, std::chrono::seconds(10));
    if (started == 1) {
        runMainUntil([&] { return probe.monitorLive.load(); }, std::chrono::seconds(5));
        // Let the device rest before the first press, as before the others.
        if (run.millisecondsApart > 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(run.millisecondsApart));
        }
        std::string command = "xdotool key --delay " + std::to_string(run.millisecondsApart);
        for (std::size_t i = 0; i < run.presses; ++i) command += " a";
        auto typing =
            std::async(std::launch::async, [command] { return std::system(command.c_str()); });
        const auto typingTime = std::chrono::seconds(
            10 + run.presses * static_cast<std::size_t>(run.millisecondsApart) / 1000);
        runMainUntil([&] { return probe.onsets.load() >= run.presses; }, typingTime);
        typing.wait();
        commands.post([&] { typingEngine->stop(); });
        std::promise<void> stopped;
        commands.post([&] { stopped.set_value(); });
        stopped.get_future().wait();
        runMainUntil([&] { return !probe.monitorLive.load(); }, std::chrono::seconds(5));

        const std::size_t n = std::min(probe.presses.load(), probe.onsets.load());
        std::vector<double> latencies;
        for (std::size_t i = 0; i < n && i < kPresses; ++i) {
            latencies.push_back(Ms(probe.renderedAt[i] - probe.pressedAt[i]).count());
        }
        if (run.presses < 20) {
            std::printf("%s: each press, ms:", run.figure);
            for (double latency : latencies) std::printf(" %.1f", latency);
            std::printf("\n");
        }
        const std::uint32_t frames = probe.bufferFrames.load();
        std::printf(
            "%s: %zu presses %d ms apart, %zu clicks; device buffer %u frames (%.2f ms at 44100 "
            "Hz), %s%s\n",
            run.figure, probe.presses.load(), run.millisecondsApart, probe.onsets.load(), frames,
            frames * 1000.0 / synth::kSampleRate,
            run.driver != nullptr ? "SDL's driver " : "libpulse",
            run.driver != nullptr ? run.driver : "");
        if (!latencies.empty()) {
            std::printf("%s.p50 %.3f\n", run.figure, percentile(latencies, 0.50));
            std::printf("%s.p99 %.3f\n", run.figure, percentile(latencies, 0.99));
        }
    }
    typingEngine.reset();
}

// The first click after a pause: the device rests, and the key's click
// uncorks its stream. Needs PulseAudio (a private daemon is started).
void measureKeyToRenderAfterRest() {
    if (std::system("command -v pulseaudio >/dev/null") != 0) {
        std::printf("latency after rest: pulseaudio missing; not measured\n");
        return;
    }
    const test::PrivatePulseServer pulse;
    if (!pulse.running()) {
        std::printf("latency after rest: the PulseAudio daemon did not start; not measured\n");
        return;
    }
    measureKeyToRender({.figure = "latency.key_to_render_after_rest_ms",
                        .driver = nullptr,
                        .presses = 8,
                        .millisecondsApart = 3500});
}

// How long the stop command holds the command queue, from its start to the
// moment the next command could run: 40 start/stop cycles on a private
// PulseAudio daemon, half of them stopped while a click plays and half while
// the device rests. `driver` null: the sound server through libpulse (what
// the application uses there); otherwise SDL with that driver.
void measureStop(const char* figure, const char* driver) {
    if (std::system("command -v pulseaudio >/dev/null") != 0) {
        std::printf("%s: pulseaudio missing; not measured\n", figure);
        return;
    }
    const test::PrivatePulseServer pulse;
    if (!pulse.running()) {
        std::printf("%s: the PulseAudio daemon did not start; not measured\n", figure);
        return;
    }
    if (driver != nullptr) {
        setenv("SDL_AUDIODRIVER", driver, 1);
    } else {
        unsetenv("SDL_AUDIODRIVER");
    }
    engine::EngineDependencies deps;
    deps.canObserveKeys = [] { return true; };
    deps.makeKeyMonitor = []() -> std::unique_ptr<platform::KeyMonitor> { return nullptr; };
    auto typingEngine = std::make_shared<engine::Engine>(std::move(deps));
    typingEngine->setSoundPreset(4);  // clicks only: each stop finds a known device state
    typingEngine->setClicksEnabled(true);

    platform::SerialQueue commands("bench-commands");
    std::vector<double> stops;
    for (int cycle = 0; cycle < 40; ++cycle) {
        std::atomic<int> started{0};
        commands.post([&] { started = typingEngine->start().running() ? 1 : -1; });
        if (!runMainUntil([&] { return started != 0; }, std::chrono::seconds(10)) || started != 1) {
            std::printf("%s: the engine did not start; not measured\n", figure);
            return;
        }
        pumpMainFor(std::chrono::milliseconds(cycle % 2 == 0 ? 150 : 2600));
        if (cycle % 2 == 0) typingEngine->registerKeyStroke();  // stopped while it plays
        pumpMainFor(std::chrono::milliseconds(20));
        std::promise<double> stopped;
        const auto posted = Clock::now();
        commands.post([&] { typingEngine->stop(); });
        commands.post([&] { stopped.set_value(Ms(Clock::now() - posted).count()); });
        auto answer = stopped.get_future();
        runMainUntil(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(20));
        stops.push_back(answer.get());
        pumpMainFor(std::chrono::milliseconds(20));
    }
    typingEngine.reset();
    std::printf("%s: 40 stops on a private PulseAudio daemon, the worst %.1f ms\n", figure,
                *std::max_element(stops.begin(), stops.end()));
    std::printf("%s.p50 %.3f\n", figure, percentile(stops, 0.50));
    std::printf("%s.p99 %.3f\n", figure, percentile(stops, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    // `bench_engine stop` measures only the stops.
    if (argc > 1 && std::string(argv[1]) == "stop") {
        measureStop("engine.stop_ms", nullptr);
        measureStop("engine.stop_sdl_ms", "pulseaudio");
        return 0;
    }
    measureMetronomeDrift(std::chrono::seconds(20));
    measureDecayTimer(std::chrono::seconds(60));
    measureKeyToRender({.figure = "latency.key_to_render_ms",
                        .driver = "disk",
                        .presses = kPresses,
                        .millisecondsApart = 40});
    measureKeyToRenderAfterRest();
    measureStop("engine.stop_ms", nullptr);
    measureStop("engine.stop_sdl_ms", "pulseaudio");
    return 0;
}
