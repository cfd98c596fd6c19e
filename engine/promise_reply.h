// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// How a promise command of the engine answers: resolve with a boolean, or
// reject with a code, a message and, when the failure has one, the error
// object. The module's commands settle exactly one of the two, once; the
// host's promise or a test's recorder stands behind them.

#include <functional>
#include <memory>
#include <string>

#include "host/promise.h"
#include "synth/audio_error.h"

namespace varnelo::engine {

struct PromiseReply {
    // Thread: any.
    std::function<void(bool value)> resolve;
    std::function<void(const std::string& code, const std::string& message,
                       std::shared_ptr<const synth::AudioError> error)>
        reject;
};

// Answers through the script's promise; the error object reaches the script
// as its Error's `userInfo.description`.
// Thread: any.
inline PromiseReply replyThrough(host::Promise promise) {
    return {
        [promise](bool value) { promise.resolve(host::Value(value)); },
        [promise](const std::string& code, const std::string& message,
                  const std::shared_ptr<const synth::AudioError>& error) {
            std::optional<host::NativeError> native;
            if (error) native = host::NativeError{error->localizedDescription(), {}};
            promise.reject(code, message, std::move(native));
        },
    };
}

}  // namespace varnelo::engine
