// Runs the UI's own unit tests (app/**/*.test.ts) with node's test runner:
// each test file is bundled for node by esbuild, then run.
import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const appDir = path.join(here, "app");
const tests = readdirSync(appDir).filter((f) => f.endsWith(".test.ts"));
const outDir = mkdtempSync(path.join(os.tmpdir(), "varnelo-js-tests-"));
try {
  const outputs = [];
  for (const test of tests) {
    const out = path.join(outDir, test.replace(/\.ts$/, ".mjs"));
    await esbuild.build({
      entryPoints: [path.join(appDir, test)],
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
