// SPDX-License-Identifier: GPL-3.0-or-later
// The whole application in a headless X session made here: Xvfb for the key
// presses (typed with xdotool through XTEST, heard through XInput2), SDL's
// disk driver for the sound, and a bundle that drives the engine module as
// the UI would and logs every status event it receives.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/private_x_server.h"

namespace {

using Clock = std::chrono::steady_clock;

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct Event {
    double ms;
    double energy;
    double speed;
};

struct AppRun {
    int status = -1;
    std::vector<std::string> lines;
    std::map<std::string, std::string> results;
    std::vector<Event> events;
};

// Runs the application on the bundle with `env` added; once the bundle says
// the engine has started, runs the typing commands (xdotool on `display`).
AppRun runApp(const std::string& display, const std::vector<std::string>& env,
              const std::vector<std::string>& typing) {
    AppRun run;
    bool typed = false;
    auto onLine = [&](const std::string& line) {
        run.lines.push_back(line);
        if (auto at = line.find("RESULT "); at != std::string::npos) {
            std::string rest = line.substr(at + 7);
            const auto space = rest.find(' ');
            run.results[rest.substr(0, space)] = rest.substr(space + 1);
        }
        if (auto at = line.find("EVENT "); at != std::string::npos) {
            std::istringstream in(line.substr(at + 6));
            Event e{};
            in >> e.ms >> e.energy >> e.speed;
            run.events.push_back(e);
        }
        if (!typed && run.results.count("status")) {
            typed = true;
            for (const auto& words : typing) {
                std::string command = "DISPLAY=" + display;
                command += " ";
                command += words;
                EXPECT_EQ(std::system(command.c_str()), 0) << command;
            }
        }
    };
    const varnelo::test::ChildRun child =
        varnelo::test::runChild({VARNELO_APP, "--bundle", ENGINE_BUNDLE}, env, {"WAYLAND_DISPLAY"},
                                std::chrono::seconds(40), onLine);
    run.status = child.status;
    return run;
}

// The energy after one step from `previous`: a key press or a decay tick,
// in single precision as the engine computes them.
float keyStep(float previous) {
    const float sum = previous + 0.18f;
    return sum > 1.0f ? 1.0f : sum;
}
float decayStep(float previous) {
    const float e = previous * 0.96f;
    return e < 0.01f ? 0.0f : e;
}

std::vector<float> readChannel(const std::string& path, int channel) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> out;
    float frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) out.push_back(frame[channel]);
    return out;
}

// Stretches of sound separated by at least `gap` frames of near silence.
int countBursts(const std::vector<float>& samples, std::size_t gap) {
    int bursts = 0;
    std::size_t quiet = gap;
    for (float s : samples) {
        if (std::fabs(s) > 1e-3f) {
            if (quiet >= gap) ++bursts;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return bursts;
}

TEST(EngineEndToEnd, KeyPressesRaiseTheEnergyTheEventsFollowAndTheClicksAreHeard) {
    for (const char* program : {"Xvfb", "xdotool"}) {
        if (!onPath(program)) GTEST_SKIP() << program << " is not installed";
    }
    varnelo::test::PrivateXServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    char dirTemplate[] = "/tmp/varnelo-engine-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string audio = dir + "/out.raw";

    // Three presses at once (one read of the X connection, so no decay tick
    // between them), then two more apart from each other.
    AppRun run = runApp(
        x.display(),
        {"DISPLAY=" + x.display(), "VARNELO_KEY_SOURCE=x11", "SDL_AUDIODRIVER=disk",
         "SDL_DISKAUDIOFILE=" + audio, "HOME=" + dir, "XDG_RUNTIME_DIR=" + dir},
        {"sleep 0.3", "xdotool key --delay 0 a s d", "sleep 0.5", "xdotool key --delay 400 f g"});
    std::string log;
    for (const auto& l : run.lines) log += l + "\n";
    ASSERT_EQ(run.status, 0) << log;
    ASSERT_FALSE(run.results.count("failure")) << log;
    EXPECT_EQ(run.results["access"], "true") << log;
    EXPECT_EQ(run.results["started"], "true") << log;
    EXPECT_EQ(run.results["status"], "true") << log;
    EXPECT_EQ(run.results["rises"], "5") << log;
    EXPECT_EQ(run.results["statusAfterStop"], "false") << log;
    EXPECT_EQ(run.results["afterStop"], "0") << "a stopped engine still sent events\n" << log;

    // Every event is one step from the one before: a key press (+0.18) or a
    // decay tick (x 0.96), starting from 0; exactly five are key presses, and
    // the first three, together, read 0.18, 0.36 and 0.54 in single precision.
    ASSERT_GT(run.events.size(), 10u) << log;
    float energy = 0.0f;
    std::vector<double> keyValues;
    std::vector<double> decayGaps;
    for (std::size_t i = 0; i < run.events.size(); ++i) {
        const Event& e = run.events[i];
        const float speed = 1.4f * static_cast<float>(e.energy) + 0.8f;
        EXPECT_EQ(e.speed, static_cast<double>(speed)) << "event " << i;
        if (e.energy == static_cast<double>(keyStep(energy)) && e.energy != 0.0 &&
            e.energy != static_cast<double>(decayStep(energy))) {
            keyValues.push_back(e.energy);
        } else {
            ASSERT_EQ(e.energy, static_cast<double>(decayStep(energy)))
                << "event " << i << " is neither a key press nor a decay tick after " << energy;
            if (i > 0) decayGaps.push_back(e.ms - run.events[i - 1].ms);
        }
        energy = static_cast<float>(e.energy);
    }
    ASSERT_EQ(keyValues.size(), 5u);
    EXPECT_EQ(keyValues[0], 0.18000000715255737);
    EXPECT_EQ(keyValues[1], 0.36000001430511475);
    EXPECT_EQ(keyValues[2], 0.5400000214576721);

    // The decay ticks come about 20 times a second. Only a gross fault (a
    // wrong period) is caught here; their regularity is the benchmark's.
    std::sort(decayGaps.begin(), decayGaps.end());
    const double medianGap = decayGaps[decayGaps.size() / 2];
    EXPECT_GT(medianGap, 30.0);
    EXPECT_LT(medianGap, 150.0);

    // The device got three bursts of clicks, both channels alike: the three
    // presses together, then the two apart; no music (profile 4).
    const std::vector<float> left = readChannel(audio, 0), right = readChannel(audio, 1);
    ASSERT_GT(left.size(), 44100u) << "the sound device wrote less than a second";
    EXPECT_EQ(countBursts(left, 4410), 3);
    EXPECT_EQ(left, right);
    std::remove(audio.c_str());
    rmdir(dir.c_str());
}

}  // namespace
