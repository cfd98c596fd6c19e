// SPDX-License-Identifier: GPL-3.0-or-later
import { registerEmptyApp } from "./harness";

registerEmptyApp();
throw new Error("thrown from the top level");
