// SPDX-License-Identifier: GPL-3.0-or-later
// Every way a value crosses into the script, many times over, while the
// script fills the heap with garbage between the crossings: command results
// (promises with nested arrays and objects), module events from another
// thread, and view events. A value the host holds where the collector does
// not look shows up here as a wrong or missing value, or a crash.
import { useState } from "react";
import {
  AppRegistry,
  NativeEventEmitter,
  NativeModules,
  requireNativeComponent,
} from "varnelo-host";
import { report, run, waitFor } from "./harness";

type BoxProps = {
  label?: string;
  onPoke?: (event: { nativeEvent: { count: number } }) => void;
  ref?: (instance: { tag: number } | null) => void;
};
const Box = requireNativeComponent<BoxProps>("TestBoxView");
const R = NativeModules.TestRecorder;
const E = NativeModules.TestEmitter;
const V = NativeModules.TestViews;
const emitter = new NativeEventEmitter(E);

const rounds = 40;
const perRound = 25;

// Garbage the collector has to find and free: strings, arrays and objects
// that nothing keeps.
let sink = 0;
function churn(): void {
  const junk: unknown[] = [];
  for (let i = 0; i < 200; ++i) junk.push({ n: i, s: `junk ${i}`, a: [i, [i + 1]] });
  sink += junk.length;
}

const mismatches: string[] = [];
const note = (what: string) => {
  if (mismatches.length < 20) mismatches.push(what);
};

let boxTag = -1;
const pokes: number[] = [];
function App() {
  const [, rerender] = useState(0);
  return (
    <Box
      label="churn"
      ref={(instance) => {
        if (instance) boxTag = instance.tag;
      }}
      onPoke={(e) => {
        churn();
        const count = e.nativeEvent.count;
        if (typeof count !== "number") note(`poke ${JSON.stringify(e.nativeEvent)}`);
        pokes.push(count);
        if (count % 97 === 0) rerender((n) => n + 1);
      }}
    />
  );
}
AppRegistry.registerComponent("varnelo", () => App);

// JSON with the members of every object in name order: the host hands an
// object back with its members sorted.
function canonical(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object") {
    const members = Object.keys(value as object)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical((value as Record<string, unknown>)[k])}`);
    return `{${members.join(",")}}`;
  }
  return JSON.stringify(value);
}

// A value whose every level is an array or object the host builds anew.
function sample(round: number, k: number): unknown {
  return {
    round,
    k,
    name: `value ${round}.${k}`,
    list: [k, `item ${k}`, [k + 1, { deep: `d${k}` }], true, null],
    nested: { a: [1, 2, 3].map((x) => `${x * k}`), b: { c: [k, k * 2] } },
  };
}

run(async () => {
  await waitFor(() => boxTag >= 0);

  const ticks: unknown[] = [];
  emitter.addListener("onTick", (body: { i: number; label: string; even: boolean }) => {
    churn();
    if (body.label !== "tick" || body.even !== (body.i % 2 === 0)) note(`tick ${JSON.stringify(body)}`);
    ticks.push(body.i);
  });

  let echoed = 0;
  for (let round = 0; round < rounds; ++round) {
    const calls: Promise<unknown>[] = [];
    for (let k = 0; k < perRound; ++k) {
      churn();
      const value = sample(round, k);
      calls.push(
        R.echo(value).then((back: unknown) => {
          churn();
          if (canonical(back) !== canonical(value)) note(`echo ${JSON.stringify(back)}`);
          ++echoed;
        }),
      );
    }
    E.emitTicks(perRound);
    V.poke(boxTag, perRound, false);
    await Promise.all(calls);
  }
  // Arguments a timer keeps for its callback, across collections.
  let timed = 0;
  await new Promise<void>((resolve) => {
    for (let k = 0; k < perRound; ++k) {
      setTimeout(
        (name: string, list: number[], box: { k: number }) => {
          churn();
          if (name !== `timer ${k}` || list.join() !== `${k},${k + 1}` || box.k !== k)
            note(`timer ${k}: ${JSON.stringify([name, list, box])}`);
          if (++timed === perRound) resolve();
        },
        0,
        `timer ${k}`,
        [k, k + 1],
        { k },
      );
      churn();
    }
  });
  const expected = rounds * perRound;
  await waitFor(() => ticks.length >= expected && pokes.length >= expected, 60000);

  const inOrder = (seen: unknown[], each: number) =>
    seen.every((v, i) => v === i % each);
  report("churned", {
    echoed,
    timed,
    ticks: ticks.length,
    ticksInOrder: inOrder(ticks, perRound),
    pokes: pokes.length,
    pokesInOrder: inOrder(pokes, perRound),
    mismatches,
    garbage: sink > 0,
  });
});
