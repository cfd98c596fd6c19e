// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace varnelo::app {

// The whole application: `varnelo [--bundle FILE] [--version] [--help]`.
// Returns the process exit status.
// Thread: main.
int applicationMain(int argc, char** argv);

}  // namespace varnelo::app
