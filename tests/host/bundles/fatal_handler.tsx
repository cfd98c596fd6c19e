// SPDX-License-Identifier: GPL-3.0-or-later
import { AppRegistry, NativeModules, requireNativeComponent } from "varnelo-host";

const Box = requireNativeComponent<{ label?: string; onPoke?: () => void; ref?: unknown }>("TestBoxView");

function App() {
  return (
    <Box
      label="thrower"
      ref={(instance: { tag: number } | null) => {
        if (instance) NativeModules.TestViews.poke(instance.tag, 1, false);
      }}
      onPoke={() => {
        throw new Error("thrown from a component event handler");
      }}
    />
  );
}
AppRegistry.registerComponent("varnelo", () => App);
