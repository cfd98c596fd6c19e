// SPDX-License-Identifier: GPL-3.0-or-later
import { AppRegistry, NativeModules, requireNativeComponent } from "varnelo-host";
import { report } from "./harness";

// A view on screen and a module in use when the script quits.
const Box = requireNativeComponent<{ label?: string }>("TestBoxView");
AppRegistry.registerComponent("varnelo", () => () => <Box label="shown" />);
NativeModules.TestRecorder.record(1);
setTimeout(() => {
  report("exitApp", NativeModules.AppLauncher.exitApp() === undefined);
}, 50);
