// SPDX-License-Identifier: GPL-3.0-or-later
// A menu nested 21 levels deep, deeper than one answer on the bus can hold,
// beside a plain entry. The first render is logged as "RENDERED", every
// choice as "PRESSED <title>".
import { useEffect } from "react";
import { AppRegistry } from "varnelo-host";
import { MenubarExtra, MenuItem } from "./menubar";

const deepest = 21;

function Nest({ level }: { level: number }) {
  const title = `Level ${level}`;
  if (level === deepest) {
    return <MenuItem title={title} onItemPress={() => console.log(`PRESSED ${title}`)} />;
  }
  return (
    <MenuItem title={title}>
      <Nest level={level + 1} />
    </MenuItem>
  );
}

function App() {
  useEffect(() => console.log("RENDERED"), []);
  return (
    <MenubarExtra title="Deep">
      <MenuItem title="Top" onItemPress={() => console.log("PRESSED Top")} />
      <Nest level={1} />
    </MenubarExtra>
  );
}

AppRegistry.registerComponent("varnelo", () => App);
