// SPDX-License-Identifier: GPL-3.0-or-later
// A tree shaped like the tray menu: an item per preset, separators, a
// submenu; enough to make the first commit a realistic one.
import { useState } from "react";
import { AppRegistry, requireNativeComponent } from "varnelo-host";

const Item = requireNativeComponent<{
  title?: string;
  checked?: boolean;
  onItemPress?: () => void;
  children?: React.ReactNode;
}>("BenchItemView");

const presets = ["Pentatonic", "Glass", "Warm pad", "Pluck", "Off"];

function Menu() {
  const [preset, setPreset] = useState(0);
  const [clicks, setClicks] = useState(true);
  return (
    <Item title="Varnelo">
      <Item title="Running" checked />
      <Item title="Sound">
        {presets.map((name, i) => (
          <Item key={name} title={name} checked={i === preset} onItemPress={() => setPreset(i)} />
        ))}
      </Item>
      <Item title="Key clicks" checked={clicks} onItemPress={() => setClicks(!clicks)} />
      <Item title="Quit" onItemPress={() => {}} />
    </Item>
  );
}

AppRegistry.registerComponent("varnelo", () => Menu);
