// SPDX-License-Identifier: GPL-3.0-or-later
import { registerEmptyApp, report, run, sleep, waitFor } from "./harness";

registerEmptyApp();

run(async () => {
  const order: string[] = [];
  setTimeout(() => order.push("t10"), 10);
  setTimeout((a: string, b: string) => order.push(`t0 ${a} ${b}`), 0, "x", "y");
  setTimeout(() => order.push("t0b"), 0);
  const cancelled = setTimeout(() => order.push("cancelled"), 5);
  clearTimeout(cancelled);
  queueMicrotask(() => order.push("microtask"));
  let ticks = 0;
  const interval = setInterval(() => {
    ticks++;
    if (ticks === 3) clearInterval(interval);
  }, 2);
  const t0 = performance.now();
  await sleep(40);
  await waitFor(() => ticks === 3 && order.length === 4);
  await sleep(10); // a cleared interval stays quiet
  report("order", order);
  report("intervalTicks", ticks);
  report("clock", performance.now() - t0 >= 39);
  console.info("info line", { a: 1 });
  console.warn("warn line");
  console.error("error line", new Error("shown with its stack"));
  console.debug("debug line", [1, 2]);
});
