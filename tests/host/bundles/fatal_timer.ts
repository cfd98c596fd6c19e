// SPDX-License-Identifier: GPL-3.0-or-later
import { registerEmptyApp } from "./harness";

registerEmptyApp();
setTimeout(() => {
  throw new Error("thrown from a timer");
}, 1);
