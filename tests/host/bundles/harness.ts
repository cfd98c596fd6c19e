// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the host's test bundles: results go to the log as
// "RESULT <name> <json>" lines that the test reads back.
import { AppRegistry, NativeModules } from "varnelo-host";

export function report(name: string, value: unknown): void {
  console.log(`RESULT ${name} ${JSON.stringify(value)}`);
}

export function finish(): void {
  console.log("RESULT exiting true");
  NativeModules.AppLauncher.exitApp();
}

export function registerEmptyApp(): void {
  AppRegistry.registerComponent("varnelo", () => () => null);
}

export function run(main: () => Promise<void>): void {
  main().then(finish, (error) => {
    report("failure", String(error && (error as Error).stack ? (error as Error).stack : error));
    finish();
  });
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function waitFor(condition: () => boolean, ms = 5000): Promise<void> {
  const start = performance.now();
  while (!condition()) {
    if (performance.now() - start > ms) throw new Error("timed out waiting");
    await sleep(2);
  }
}

export function typeErrorOf(call: () => unknown): string {
  try {
    call();
    return "no error";
  } catch (e) {
    const error = e as Error;
    return `${error.name}: ${error.message}`;
  }
}
