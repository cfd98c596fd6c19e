// SPDX-License-Identifier: GPL-3.0-or-later
// Loops for good inside a timer callback, after the application has run.
import { registerEmptyApp, report } from "./harness";

registerEmptyApp();
setTimeout(() => {
  report("busy", true);
  for (;;) {
    // spin
  }
}, 10);
