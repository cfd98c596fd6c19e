// SPDX-License-Identifier: GPL-3.0-or-later
import { useEffect, useState, type ReactNode } from "react";
import { AppRegistry, NativeModules, requireNativeComponent, setNativeProps } from "varnelo-host";
import { report, run, waitFor } from "./harness";

type BoxProps = {
  label?: string;
  flag?: unknown;
  size?: number;
  mode?: unknown;
  onPoke?: (event: { nativeEvent: { count: number } }) => void;
  children?: ReactNode;
  ref?: ((instance: { tag: number } | null) => void) | { current: unknown };
};
const Box = requireNativeComponent<BoxProps>("TestBoxView");
const V = NativeModules.TestViews;

let setStep: (n: number) => void = () => {};
let committed = -1;
const tags: Record<string, number> = {};
const pokes: Record<string, number[]> = { P1: [], P2: [] };
const instances: Record<string, unknown> = {};
// An object ref, as useRef gives: React's, never sent to the component.
const p4: { current: unknown } = { current: null };
const keep = (name: string) => (instance: { tag: number } | null) => {
  if (instance) {
    tags[name] = instance.tag;
    instances[name] = instance;
  }
};

function App() {
  const [step, set] = useState(0);
  setStep = set;
  useEffect(() => {
    committed = step;
  }, [step]);
  if (step === 0) {
    return (
      <Box label="root" ref={keep("root")}>
        <Box key="A" label="A" size={3} mode="B" />
        <Box key="B" label="B" />
        <Box key="C" label="C" flag={true} />
        <Box key="D" label="D">
          <Box key="D1" label="D1" />
        </Box>
      </Box>
    );
  }
  if (step === 1) {
    return (
      <Box label="root2">
        <Box key="D" label="D">
          <Box key="D1" label="D1" />
        </Box>
        <Box key="A" label="A" mode={7} />
        <Box key="X" label="X" />
        <Box key="C" label="C" flag="yes" />
      </Box>
    );
  }
  return (
    <Box label="root2">
      <Box key="P1" label="P1" ref={keep("P1")} onPoke={(e) => pokes.P1.push(e.nativeEvent.count)} />
      <Box key="P2" label="P2" ref={keep("P2")} onPoke={(e) => pokes.P2.push(e.nativeEvent.count)} />
      <Box key="P3" label={step >= 5 ? "P3 rendered" : "P3"} ref={keep("P3")} />
      <Box key="P4" label="P4" ref={p4} onPoke={step === 2 ? () => {} : undefined} />
    </Box>
  );
}
AppRegistry.registerComponent("varnelo", () => App);

async function go(step: number) {
  setStep(step);
  await waitFor(() => committed === step);
  return V.journal();
}

run(async () => {
  await waitFor(() => committed === 0);
  report("mount", await V.journal());
  report("reorder", await go(1));
  report("pokeTree", await go(2));
  V.poke(tags.P1, 3, false);
  V.poke(tags.P3, 1, false); // no handler: nothing arrives
  await waitFor(() => pokes.P1.length === 3);
  report("pokes", pokes);
  V.poke(tags.P2, 3, true); // coalescable: only the last one is left to deliver
  await waitFor(() => pokes.P2.length > 0);
  report("coalesced", pokes.P2);
  report("handlerRemoved", await go(3));

  // Set without a render: the values hold through a render that leaves
  // them as they were rendered, until a render changes them.
  setNativeProps(instances.P3, { label: "P3 set", size: 5 });
  report("setNatively", await V.journal());
  report("renderKeepsSet", await go(4));
  report("renderChangesSet", await go(5));
  setNativeProps(instances.P3, { size: null });
  report("setRemoves", await V.journal());
  const refusals: string[] = [];
  for (const target of [null, { tag: tags.P3 }, 42]) {
    try {
      setNativeProps(target, { label: "x" });
    } catch (e) {
      refusals.push(`${(e as Error).name}: ${(e as Error).message}`);
    }
  }
  report("setRefused", refusals);
});
