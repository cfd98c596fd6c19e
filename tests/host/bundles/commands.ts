// SPDX-License-Identifier: GPL-3.0-or-later
import { NativeModules } from "varnelo-host";
import { registerEmptyApp, report, run, typeErrorOf } from "./harness";

registerEmptyApp();
const R = NativeModules.TestRecorder;

run(async () => {
  for (let i = 0; i < 50; i++) R.record(i);

  report("typeErrors", [
    typeErrorOf(() => R.typed(true, 1, 1.5, "s")),
    typeErrorOf(() => R.typed(true, 1, 1.5, "s", null, 7)),
    typeErrorOf(() => R.typed(1, 1, 1.5, "s", null)),
    typeErrorOf(() => R.typed(true, 1.5, 1.5, "s", null)),
    typeErrorOf(() => R.typed(true, 2 ** 63, 1.5, "s", null)),
    typeErrorOf(() => R.typed(true, NaN, 1.5, "s", null)),
    typeErrorOf(() => R.typed(true, Infinity, 1.5, "s", null)),
    typeErrorOf(() => R.typed(true, "1", 1.5, "s", null)),
    typeErrorOf(() => R.typed(true, 1, "1.5", "s", null)),
    typeErrorOf(() => R.typed(true, 1, 1.5, 5, null)),
    typeErrorOf(() => R.settleTwice(1)),
    typeErrorOf(() => R.record()),
  ]);
  R.typed(false, -(2 ** 53), 2.5, "ok", { a: [1, "b", null, true], nested: { x: 0.25 } });
  R.typed(true, -(2 ** 63), -0.5, "", undefined);

  report("returnsAtOnce", R.record(50) === undefined);
  report("settleTwice", await R.settleTwice());
  for (const withError of [true, false]) {
    try {
      await R.rejectWith("E_TEST", "it failed", withError);
      report("rejection", "resolved");
    } catch (e) {
      const error = e as Error & { code: string; userInfo: unknown };
      report("rejection", {
        isError: error instanceof Error,
        message: error.message,
        code: error.code,
        userInfo: error.userInfo,
      });
    }
  }
  report("echo", await R.echo({ list: [1, 2.5, "three", false, null], empty: {} }));
  report("report", await R.report());
  report("mainThreadSetUp", await NativeModules.TestMainSetup.where());
  report("recorderSetUp", await R.where());
});
