// SPDX-License-Identifier: GPL-3.0-or-later
// Bundles a script entry for Varnelo's host: one minified production file.
//   node build.mjs ENTRY OUT   (npm run bundle -- ENTRY OUT)
//   node build.mjs --app       (npm run build: app/index.tsx -> ../build/main.jsbundle,
//                               or $VARNELO_BUNDLE_OUT)
// Paths are taken relative to the directory npm was started from.
import * as esbuild from "esbuild";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
let entry;
let out;
if (args[0] === "--app") {
  entry = path.join(here, "app", "index.tsx");
  out = process.env.VARNELO_BUNDLE_OUT || path.join(here, "..", "build", "main.jsbundle");
} else if (args.length === 2) {
  const base = process.env.INIT_CWD || process.cwd();
  entry = path.resolve(base, args[0]);
  out = path.resolve(base, args[1]);
} else {
  console.error("usage: npm run bundle -- ENTRY OUT   (or: node build.mjs ENTRY OUT)");
  process.exit(2);
}

try {
  await esbuild.build({
    entryPoints: [entry],
    outfile: out,
    bundle: true,
    minify: true,
    format: "iife",
    platform: "browser",
    target: "es2020",
    jsx: "automatic",
    legalComments: "none",
    logLevel: "warning",
    define: { "process.env.NODE_ENV": '"production"' },
    alias: { "varnelo-host": path.join(here, "host", "index.ts") },
    nodePaths: [path.join(here, "node_modules")],
  });
} catch {
  process.exit(1);
}
