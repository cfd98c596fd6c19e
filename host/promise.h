// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The native side of a script promise. A promise command receives one; it
// settles it exactly once, from any thread, and the result reaches the script
// on the script thread.

#include <memory>
#include <optional>
#include <string>

#include "host/value.h"

namespace varnelo::host {

namespace detail {
struct PromiseState;
}

// A native error object handed along with a rejection. The script's Error
// gets `userInfo` = { description, ...info }.
struct NativeError {
    std::string description;  // a readable description ("localized description")
    Value::Object info;       // extra keys for `userInfo`; may be empty
};

class Promise {
  public:
    explicit Promise(std::shared_ptr<detail::PromiseState> state);

    // Resolves the script's promise with `value`. A second settle (resolve or
    // reject) is ignored and logged.
    // Thread: any. Real-time safe: no.
    void resolve(Value value = {}) const;

    // Rejects with an Error whose `message` is `message`, `code` is `code`
    // and `userInfo` describes `error` (null without one). A second settle is
    // ignored and logged.
    // Thread: any. Real-time safe: no.
    void reject(std::string code, std::string message,
                std::optional<NativeError> error = std::nullopt) const;

    // Whether resolve or reject has been called.
    // Thread: any.
    bool isSettled() const;

  private:
    std::shared_ptr<detail::PromiseState> state_;
};

}  // namespace varnelo::host
