// SPDX-License-Identifier: GPL-3.0-or-later
import { NativeEventEmitter, NativeModules } from "varnelo-host";
import { registerEmptyApp } from "./harness";

registerEmptyApp();
new NativeEventEmitter(NativeModules.TestEmitter).addListener("onTick", () => {
  throw new Error("thrown from an event listener");
});
NativeModules.TestEmitter.emitTicks(1);
