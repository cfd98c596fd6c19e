// SPDX-License-Identifier: GPL-3.0-or-later
import { NativeModules } from "varnelo-host";
import { registerEmptyApp, report } from "./harness";

registerEmptyApp();
setTimeout(() => {
  report("exitApp", NativeModules.AppLauncher.exitApp() === undefined);
}, 10);
