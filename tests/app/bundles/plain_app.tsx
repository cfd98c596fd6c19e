// SPDX-License-Identifier: GPL-3.0-or-later
// A React app registered as "varnelo" that renders nothing: the shell's own
// tests need a real bundle, but none of the application's components.
import { AppRegistry } from "varnelo-host";

function PlainApp() {
  return null;
}

AppRegistry.registerComponent("varnelo", () => PlainApp);
