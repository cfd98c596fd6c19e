// SPDX-License-Identifier: GPL-3.0-or-later
// A menu as the user would meet it, for a look in a real panel
// (tests/e2e/menu_look.sh): icons, check marks, the mixed state, a greyed
// line of information, a submenu holding a second one, and "Quit" with its
// shortcut. Choices are logged as "PRESSED <title>".
import { useState } from "react";
import { AppRegistry, NativeModules } from "varnelo-host";
import { MenubarExtra, MenuItem, MenuSeparator } from "./menubar";

const sounds = ["Soft", "Bright", "Glass"];

function App() {
  const [clicks, setClicks] = useState(true);
  const [sound, setSound] = useState("Soft");
  const [rooms, setRooms] = useState("Hall");
  const pressed = (title: string) => console.log(`PRESSED ${title}`);
  return (
    <MenubarExtra icon="input-keyboard" title={`Varnelo: ${sound}`}>
      <MenuItem title="Keyboard access is off" icon="dialog-warning" />
      <MenuSeparator />
      <MenuItem
        title="Key clicks"
        controlState={clicks ? "ON" : "OFF"}
        onItemPress={() => {
          pressed(clicks ? "Key clicks (off)" : "Key clicks (on)");
          setClicks(!clicks);
        }}
      />
      <MenuItem title="Follow my typing" controlState="MIXED" onItemPress={() => pressed("Follow my typing")} />
      <MenuSeparator />
      <MenuItem title="Sound" icon="audio-volume-high">
        {sounds.map((name) => (
          <MenuItem
            key={name}
            title={name}
            controlState={sound === name ? "ON" : "OFF"}
            onItemPress={() => {
              pressed(name);
              setSound(name);
            }}
          />
        ))}
        <MenuSeparator />
        <MenuItem title="Room">
          {["Studio", "Hall"].map((name) => (
            <MenuItem
              key={name}
              title={name}
              controlState={rooms === name ? "ON" : "OFF"}
              onItemPress={() => setRooms(name)}
            />
          ))}
        </MenuItem>
      </MenuItem>
      <MenuSeparator />
      <MenuItem
        title="Quit Varnelo"
        icon="application-exit"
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
