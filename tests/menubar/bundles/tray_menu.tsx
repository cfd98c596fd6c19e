// SPDX-License-Identifier: GPL-3.0-or-later
// A status item with one entry of each kind, for the bus tests. The first
// render is logged as "RENDERED", every choice as "PRESSED <title>";
// choosing a sound shows it in the status item's title; "Quit" ends the
// application.
import { useEffect, useState } from "react";
import { AppRegistry, NativeModules } from "varnelo-host";
import { MenubarExtra, MenuItem, MenuSeparator } from "./menubar";

function pressed(title: string): void {
  console.log(`PRESSED ${title}`);
}

function App() {
  const [clicks, setClicks] = useState(true);
  const [sound, setSound] = useState("Soft");
  useEffect(() => console.log("RENDERED"), []);
  const choose = (name: string) => () => {
    pressed(name);
    setSound(name);
  };
  return (
    <MenubarExtra title={sound === "Soft" ? "Varnelo" : `Varnelo: ${sound}`}>
      <MenuItem
        title="Key clicks"
        controlState={clicks ? "ON" : "OFF"}
        onItemPress={() => {
          pressed("Key clicks");
          setClicks((on) => !on);
        }}
      />
      <MenuItem title="Some profiles" controlState="MIXED" onItemPress={() => pressed("Some profiles")} />
      <MenuSeparator />
      <MenuItem title="Sound">
        <MenuItem title="Soft" controlState={sound === "Soft" ? "ON" : "OFF"} onItemPress={choose("Soft")} />
        <MenuItem title="Bright" controlState={sound === "Bright" ? "ON" : "OFF"} onItemPress={choose("Bright")} />
      </MenuItem>
      <MenuItem title="Keyboard access is off" />
      <MenuItem
        title="Quit"
        keyEquivalent="q"
        keyEquivalentModifierMask="OPTION"
        onItemPress={() => {
          pressed("Quit");
          NativeModules.AppLauncher.exitApp();
        }}
      />
    </MenubarExtra>
  );
}

AppRegistry.registerComponent("varnelo", () => App);
