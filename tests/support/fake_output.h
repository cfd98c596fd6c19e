// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A sound device for tests that plays nothing and never pulls its source: it
// tells the test of each start and stop, and fails a start when told to.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/audio/audio_output.h"

namespace varnelo::test {

class FakeOutput final : public platform::AudioOutput {
  public:
    // Decides each start: a message fails it with that message.
    using StartAnswer = std::function<std::optional<std::string>()>;
    // Told "started" or "start failed" at each start, and "stopped" when a
    // started output stops (or goes away still started).
    using Listener = std::function<void(std::string_view event)>;

    FakeOutput(StartAnswer answer, Listener listener)
        : answer_(std::move(answer)), listener_(std::move(listener)) {}

    // Every start fails with `failure`, or succeeds when there is none.
    FakeOutput(std::optional<std::string> failure, Listener listener)
        : FakeOutput([failure = std::move(failure)] { return failure; }, std::move(listener)) {}

    ~FakeOutput() override { stop(); }

    std::optional<std::string> start(platform::AudioRenderSource&) override {
        std::optional<std::string> failure = answer_ ? answer_() : std::nullopt;
        if (failure) {
            tell("start failed");
            return failure;
        }
        started_ = true;
        tell("started");
        return std::nullopt;
    }

    void stop() override {
        if (!started_) return;
        started_ = false;
        tell("stopped");
    }

  private:
    void tell(std::string_view event) const {
        if (listener_) listener_(event);
    }

    StartAnswer answer_;
    Listener listener_;
    bool started_ = false;
};

}  // namespace varnelo::test
