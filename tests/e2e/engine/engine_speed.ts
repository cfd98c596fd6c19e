// SPDX-License-Identifier: GPL-3.0-or-later
// Drives the real engine module as the UI would: listens to "onSpeedUpdate",
// starts the engine, waits for the key presses the test makes, stops it and
// checks that nothing more arrives. Each status event goes to the log as
// "EVENT <ms since start> <energy> <speed>"; outcomes as "RESULT <name> <json>".
import { AppRegistry, NativeEventEmitter, NativeModules } from "varnelo-host";

AppRegistry.registerComponent("varnelo", () => () => null);

const V = NativeModules.VarneloManager;
const report = (name: string, value: unknown) =>
  console.log(`RESULT ${name} ${JSON.stringify(value)}`);
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// How many key presses the test makes, in how many bursts.
const PRESSES = 5;

async function main(): Promise<void> {
  const t0 = performance.now();
  let rises = 0;
  let last = 0;
  let stopped = false;
  let afterStop = 0;
  const emitter = new NativeEventEmitter(V);
  const subscription = emitter.addListener(
    "onSpeedUpdate",
    (e: { energy: number; speed: number; visualizer: string }) => {
      if (stopped) {
        afterStop++;
        return;
      }
      if (e.energy > last) rises++;
      last = e.energy;
      console.log(`EVENT ${(performance.now() - t0).toFixed(3)} ${e.energy} ${e.speed}`);
    },
  );

  report("access", await V.checkAccessibility());
  V.setSoundPreset(4); // no music: the recording holds the clicks alone
  V.setFoleyPreset(0);
  V.setFoleyClicks(true);
  report("started", await V.startEngine());
  report("status", await V.getEngineStatus());

  const deadline = performance.now() + 20000;
  while (rises < PRESSES && performance.now() < deadline) await sleep(10);
  report("rises", rises);
  await sleep(500);

  V.stopEngine();
  // Queued behind the stop on the same command queue: it answers once the
  // engine has stopped. Events already on their way may still come in.
  report("statusAfterStop", await V.getEngineStatus());
  await sleep(150);
  stopped = true;
  await sleep(800);
  report("afterStop", afterStop);
  subscription.remove();
}

main().then(
  () => NativeModules.AppLauncher.exitApp(),
  (error) => {
    report("failure", String(error));
    NativeModules.AppLauncher.exitApp();
  },
);
