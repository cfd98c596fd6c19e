// SPDX-License-Identifier: GPL-3.0-or-later
// Runs the script half's unit tests (app/*.test.ts and host/*.test.ts) with
// node's test runner: each test file is bundled for node by esbuild, then run.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const tests = ["app", "host"].flatMap((dir) =>
  readdirSync(path.join(here, dir))
    .filter((f) => f.endsWith(".test.ts"))
    .map((f) => path.join(dir, f)),
);
const outDir = mkdtempSync(path.join(os.tmpdir(), "varnelo-js-tests-"));
try {
  const outputs = [];
  for (const test of tests) {
    const out = path.join(outDir, test.replace(/\.ts$/, ".mjs").replaceAll(path.sep, "-"));
    await esbuild.build({
      entryPoints: [path.join(here, test)],
      outfile: out,
      bundle: true,
      format: "esm",
      platform: "node",
      target: "node18",
      logLevel: "warning",
      alias: { "varnelo-host": path.join(here, "host", "index.ts") },
      nodePaths: [path.join(here, "node_modules")],
    });
    outputs.push(out);
  }
  const run = spawnSync(process.execPath, ["--test", ...outputs], { stdio: "inherit" });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(outDir, { recursive: true, force: true });
}
