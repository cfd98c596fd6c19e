#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/varnelo_manager.h"
#include "platform/audio/offline_audio_output.h"
#include "synth/audio_engine.h"
#include "synth/audio_source_node.h"
#include "synth/delay.h"
#include "synth/reverb.h"
#include "tests/support/fake_output.h"

namespace varnelo::engine {
namespace {

struct Stereo {
    std::vector<float> left, right;
};

// A module whose graph plays through a device-less output the test pulls.
class AudioGraphBuild : public ::testing::Test {
  protected:
    // The factory tries its choices in a fixed order: a pending failure wins over fakeSuccess, and
    // with neither set the shared offline output is handed out. It reads the flags through `this`
    // at call time, so a test can change them between two builds of one module.
    AudioGraphBuild() {
        VarneloManagerDependencies dependencies;
        dependencies.audioOutput = [this]() -> std::shared_ptr<platform::AudioOutput> {
            if (nextFailure) {
                auto failure = std::move(*nextFailure);
                // Moving the string out leaves the optional engaged, so without this reset the
                // following build would fail too, with whatever the moved-from string holds.
                nextFailure.reset();
                return recordingOutput(std::move(failure));
            }
            if (fakeSuccess) return recordingOutput(std::nullopt);
            return output;
        };
        // Has to match the seed the dry click test passes to foleyRenderCallback, since that test
        // compares noise samples for exact equality.
        dependencies.clickNoiseSeed = 99;
        manager = std::make_shared<VarneloManager>(std::move(dependencies));
    }

    // An output that fails to start with a message, or starts, and records
    // what the module held when it was stopped.
    std::shared_ptr<test::FakeOutput> recordingOutput(std::optional<std::string> failure) {
        return std::make_shared<test::FakeOutput>(
            std::move(failure), [this](std::string_view event) {
                if (event != "stopped") {
                    events.emplace_back(event);
                    return;
                }
                const bool nodesHeld = manager->musicSourceNode && manager->clickSourceNode &&
                                       manager->reverbNode && manager->delayNode;
                events.push_back(nodesHeld ? "stopped with nodes held" : "stopped after release");
            });
    }

    // Renders in blocks of at most 512 frames, with a shorter last one: 44100 frames are 86 blocks
    // of 512 and one of 68. Each block continues where the previous one ended, so the result is
    // one unbroken stretch of sound.
    Stereo pull(std::size_t frames) {
        Stereo out{std::vector<float>(frames), std::vector<float>(frames)};
        for (std::size_t done = 0; done < frames;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(512, frames - done));
            float* channels[2] = {out.left.data() + done, out.right.data() + done};
            EXPECT_TRUE(output->render(channels, 2, n));
            done += n;
        }
        return out;
    }

    std::shared_ptr<platform::OfflineAudioOutput> output =
        std::make_shared<platform::OfflineAudioOutput>();
    std::optional<std::string> nextFailure;
    bool fakeSuccess = false;
    std::vector<std::string> events;
    // Declared last, so it is destroyed first, while the output, the flags and the event list that
    // the lambdas reach through `this` still exist.
    std::shared_ptr<VarneloManager> manager;
};

TEST_F(AudioGraphBuild, StoresAllFiveObjectsWithTheEffectSettingsAndStartsRendering) {
    ASSERT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    ASSERT_TRUE(manager->engine && manager->musicSourceNode && manager->clickSourceNode &&
                manager->reverbNode && manager->delayNode);
    EXPECT_TRUE(manager->engine->isRunning());
    EXPECT_FLOAT_EQ(manager->reverbNode->wetDryMix(), 60.0f);
    EXPECT_EQ(manager->reverbNode->factoryPreset(), 8);
    EXPECT_EQ(manager->delayNode->delayTime(), 0.4000000059604645);
    EXPECT_EQ(manager->delayNode->delayFrames(), 17640u);
    EXPECT_FLOAT_EQ(manager->delayNode->feedback(), 45.0f);
    EXPECT_FLOAT_EQ(manager->delayNode->wetDryMix(), 25.0f);
    EXPECT_TRUE(output->isStarted());

    manager->triggerNoteWithFrequency(440.0, 0.3f, 0.5, 2, 3.0f, false);
    const Stereo out = pull(44100);
    double energy = 0;
    for (float v : out.left) energy += double(v) * v;
    EXPECT_GT(energy, 1.0);
}

TEST_F(AudioGraphBuild, GivesEachSourceTwoIdenticalChannelsBeforeTheEffects) {
    ASSERT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    for (std::int64_t profile = 0; profile < 4; ++profile) {
        manager->triggerNoteWithFrequency(220.0 * (profile + 1), 0.25f, 1.0, profile, 2.0f, false);
        manager->triggerNoteWithFrequency(0.0, 0.22f, 0.2, profile, 220.0f, true);
    }
    for (synth::AudioSourceNode* node :
         {manager->musicSourceNode.get(), manager->clickSourceNode.get()}) {
        std::vector<float> left(4096), right(4096);
        for (std::size_t done = 0; done < left.size(); done += 512) {
            node->render(synth::AudioTimeStamp{}, 512, left.data() + done, right.data() + done);
        }
        EXPECT_EQ(left, right);
        EXPECT_NE(left, std::vector<float>(4096, 0.0f));
    }
}

TEST_F(AudioGraphBuild, PassesTheClickRenderersOutputToTheOutputDry) {
    ASSERT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    // The same clicks in a second module, rendered by its click callback
    // with the same noise seed and no graph at all.
    auto reference = std::make_shared<VarneloManager>();
    synth::RenderBlock clicks = reference->clickRenderCallback(99);
    for (VarneloManager* m : {manager.get(), reference.get()}) {
        for (std::int64_t profile = 0; profile < 4; ++profile) {
            m->triggerNoteWithFrequency(0.0, 0.22f, 0.2, profile, 220.0f, true);
        }
    }
    const Stereo out = pull(2 * 8820);
    std::vector<float> left(out.left.size()), right(out.left.size());
    for (std::size_t done = 0; done < left.size(); done += 512) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(512, left.size() - done));
        float* const channels[2] = {left.data() + done, right.data() + done};
        bool silence = false;
        clicks(silence, synth::AudioTimeStamp{}, n, channels);
    }
    EXPECT_EQ(out.left, left);
    EXPECT_EQ(out.right, right);
    EXPECT_NE(left, std::vector<float>(left.size(), 0.0f));
}

TEST_F(AudioGraphBuild, KeepsTheObjectsOfAFailedStartAndHandsBackTheOutputsMessage) {
    nextFailure = "Could not setup connection to PulseAudio";
    const auto error = manager->buildAndStartAudioGraph();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localizedDescription(), "Could not setup connection to PulseAudio");
    ASSERT_TRUE(manager->engine && manager->musicSourceNode && manager->clickSourceNode &&
                manager->reverbNode && manager->delayNode);
    EXPECT_FALSE(manager->engine->isRunning());
    EXPECT_EQ(events, std::vector<std::string>{"start failed"});
}

TEST_F(AudioGraphBuild, ReplacesEveryObjectOfAFailedStartOnTheNextStart) {
    nextFailure = "no device";
    ASSERT_NE(manager->buildAndStartAudioGraph(), nullptr);
    std::weak_ptr<synth::AudioEngine> oldEngine = manager->engine;
    std::weak_ptr<synth::AudioSourceNode> oldMusic = manager->musicSourceNode;
    std::weak_ptr<synth::AudioSourceNode> oldClicks = manager->clickSourceNode;
    std::weak_ptr<synth::Reverb> oldReverb = manager->reverbNode;
    std::weak_ptr<synth::Delay> oldDelay = manager->delayNode;

    ASSERT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    // Nothing else held the old objects: replacing them released them.
    EXPECT_TRUE(oldEngine.expired());
    EXPECT_TRUE(oldMusic.expired());
    EXPECT_TRUE(oldClicks.expired());
    EXPECT_TRUE(oldReverb.expired());
    EXPECT_TRUE(oldDelay.expired());
    ASSERT_TRUE(manager->engine && manager->musicSourceNode && manager->clickSourceNode &&
                manager->reverbNode && manager->delayNode);
    EXPECT_TRUE(manager->engine->isRunning());
    EXPECT_TRUE(output->isStarted());
}

TEST_F(AudioGraphBuild, TearDownStopsTheEngineBeforeReleasingTheNodesAndOnlyOnce) {
    fakeSuccess = true;
    ASSERT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    std::weak_ptr<synth::AudioSourceNode> music = manager->musicSourceNode;
    manager->tearDownAudioGraph();
    EXPECT_FALSE(manager->engine || manager->musicSourceNode || manager->clickSourceNode ||
                 manager->reverbNode || manager->delayNode);
    EXPECT_TRUE(music.expired());
    manager->tearDownAudioGraph();  // nothing left: does nothing
    EXPECT_EQ(events, (std::vector<std::string>{"started", "stopped with nodes held"}));
}

TEST_F(AudioGraphBuild, LeavesTheVoicePoolsAloneWhenTornDown) {
    ASSERT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    manager->triggerNoteWithFrequency(440.0, 0.3f, 5.0, 0, 1.0f, false);
    manager->tearDownAudioGraph();
    EXPECT_TRUE(manager->voices->music().anyActive());
    EXPECT_FALSE(output->isStarted());
}

// An output that writes down what it is told, and how many voices were
// queued by then.
class ListeningOutput final : public platform::AudioOutput {
  public:
    // Succeeds without keeping the render source. No voice is ever rendered here, so a queued one
    // stays queued until the pools are reset.
    std::optional<std::string> start(platform::AudioRenderSource&) override { return std::nullopt; }
    void stop() override {}
    void promptSoundComing() override { heard.push_back("coming, " + queued()); }
    void wake(platform::OutputPart part, platform::SoundUrgency urgency) override {
        heard.push_back(
            std::string(urgency == platform::SoundUrgency::prompt ? "prompt" : "relaxed") +
            (part == platform::OutputPart::clicks ? " click, " : " music, ") + queued());
    }

    // Not owned, and must be set before the first note is triggered, because queued() dereferences
    // it. The output exists before the module, so the constructor cannot take it.
    VarneloManager* manager = nullptr;
    std::vector<std::string> heard;

  private:
    std::string queued() const {
        const bool any =
            manager->voices->clicks().anyActive() || manager->voices->music().anyActive();
        return any ? "queued" : "not queued";
    }
};

// An output about to change its period is told of a click before the click
// is queued (so that it renders nothing the change would drop) and woken
// once it is; music while nobody types is only woken.
TEST(AudioGraphRender, AnOutputHearsOfAClickBeforeItIsQueuedAndIsWokenAfter) {
    auto output = std::make_shared<ListeningOutput>();
    VarneloManagerDependencies dependencies;
    dependencies.audioOutput = [output] { return output; };
    auto manager = std::make_shared<VarneloManager>(std::move(dependencies));
    output->manager = manager.get();
    ASSERT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    manager->triggerNoteWithFrequency(0.0, 0.22f, 0.2, 0, 220.0f, true);
    EXPECT_EQ(output->heard,
              (std::vector<std::string>{"coming, not queued", "prompt click, queued"}));
    manager->tearDownAudioGraph();
    // Teardown leaves the voices in their pools. The leftover click would make queued() true by
    // itself, and the music check below would prove nothing.
    manager->resetVoicePools();

    output->heard.clear();
    ASSERT_EQ(manager->buildAndStartAudioGraph(), nullptr);
    manager->triggerNoteWithFrequency(440.0, 0.3f, 1.5, 2, 2.0f, false);
    // A single entry: music gets no advance notice, and its wake comes once the note is in the
    // pool.
    EXPECT_EQ(output->heard, (std::vector<std::string>{"relaxed music, queued"}));
    manager->tearDownAudioGraph();
}

}  // namespace
}  // namespace varnelo::engine
