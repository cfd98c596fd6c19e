// SPDX-License-Identifier: GPL-3.0-or-later
// Run twice on one configuration folder: the first run stores choices and
// quits at once, the second reads them back.
import { NativeModules } from "varnelo-host";
import { registerEmptyApp, report, run, typeErrorOf } from "./harness";

registerEmptyApp();
const S = NativeModules.Settings;

run(async () => {
  const runs = await S.getItem("runs");
  if (runs === null) {
    report("typeErrors", [
      typeErrorOf(() => S.getItem(5)),
      typeErrorOf(() => S.getItem("é".repeat(129))),
      typeErrorOf(() => S.setItem("k", 5)),
      typeErrorOf(() => S.setItem("k".repeat(257), "v")),
      typeErrorOf(() => S.setItem("k", "v".repeat(64 * 1024 + 1))),
      typeErrorOf(() => S.removeItem()),
    ]);
    report("missing", await S.getItem("nothing here"));
    await S.setItem("gone", "soon");
    await S.removeItem("gone");
    await S.setItem("largest", "v".repeat(64 * 1024));
    S.setItem("unicode", "Soft Pad ♫ \"quoted\"\n");
    // Not awaited: quitting must still save it.
    S.setItem("runs", "1");
    return;
  }
  report("secondRun", {
    runs,
    unicode: await S.getItem("unicode"),
    largest: ((await S.getItem("largest")) ?? "").length,
    gone: await S.getItem("gone"),
  });
});
