// SPDX-License-Identifier: GPL-3.0-or-later
// Two status items, each with its own menu; choosing "Remove the second"
// in the first takes the second one away. Logs "RENDERED <count>" after
// each render.
import { useEffect, useState } from "react";
import { AppRegistry } from "varnelo-host";
import { MenubarExtra, MenuItem } from "./menubar";

function App() {
  const [both, setBoth] = useState(true);
  useEffect(() => console.log(`RENDERED ${both ? 2 : 1}`), [both]);
  return (
    <>
      <MenubarExtra title="First">
        <MenuItem title="Remove the second" onItemPress={() => setBoth(false)} />
      </MenubarExtra>
      {both && (
        <MenubarExtra title="Second">
          <MenuItem title="Only in the second" onItemPress={() => {}} />
        </MenubarExtra>
      )}
    </>
  );
}

AppRegistry.registerComponent("varnelo", () => App);
