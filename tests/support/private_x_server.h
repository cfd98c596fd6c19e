// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A private X server (Xvfb) for one test or benchmark, on a display number
// it picks itself: -displayfd writes the number back once the server
// accepts connections.

#include <sys/types.h>

#include <string>

namespace varnelo::test {

class PrivateXServer {
  public:
    // `quiet`: the server's own output goes to /dev/null.
    explicit PrivateXServer(bool quiet = true);
    ~PrivateXServer() { stop(); }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    // Stops the server and waits for it to end; then nothing more.
    void stop();

    // ":<number>", or empty when the server did not start.
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace varnelo::test
