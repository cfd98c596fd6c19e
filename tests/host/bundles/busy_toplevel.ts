// SPDX-License-Identifier: GPL-3.0-or-later
// Never returns from its top level: the script thread stays busy for good.
import { registerEmptyApp, report } from "./harness";

registerEmptyApp();
report("busy", true);
for (;;) {
  // spin
}
