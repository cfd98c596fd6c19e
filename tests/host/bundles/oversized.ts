// SPDX-License-Identifier: GPL-3.0-or-later
// Values no real script sends: each must come back as a TypeError (or a
// short warning), and the application must go on running.
import { NativeModules } from "varnelo-host";
import { registerEmptyApp, report, run, typeErrorOf } from "./harness";

declare const __varneloHost: { applyBatch(operations: unknown): void };

registerEmptyApp();
const R = NativeModules.TestRecorder;

function sparse(length: number): unknown[] {
  const array: unknown[] = [];
  array.length = length;
  return array;
}

run(async () => {
  const huge = "x".repeat(1 << 20);
  report("errors", [
    typeErrorOf(() => __varneloHost.applyBatch(sparse(2 ** 32 - 1))),
    typeErrorOf(() => __varneloHost.applyBatch([sparse(200000), sparse(200000)])),
    typeErrorOf(() => R.typed(true, 1, 1.5, "s", sparse(2 ** 32 - 1))),
  ]);
  report("hugeStringError", typeErrorOf(() => R.typed(huge, 1, 1.5, "s", null)).length);
  // A bad operation is skipped with a warning that quotes only an excerpt.
  __varneloHost.applyBatch([[99, huge]]);
  R.typed(true, 1, 1.5, "still here", null);
  report("report", await R.report());
});
