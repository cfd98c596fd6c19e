// SPDX-License-Identifier: GPL-3.0-or-later
// A menu whose handlers fill the heap: every press builds and drops a few
// thousand objects, re-renders the status item's title, and logs
// "PRESSED <title> <n>", n counting that entry's presses. A press that
// reaches the wrong handler, or a value the host lets the collector free,
// shows in that log or ends the program.
import { useEffect, useState } from "react";
import { AppRegistry } from "varnelo-host";
import { MenubarExtra, MenuItem } from "./menubar";

const titles = ["Alpha", "Bravo", "Charlie", "Delta", "Echo"];
const presses: Record<string, number> = {};
let kept: unknown[] = [];

function churn(title: string): number {
  const junk: unknown[] = [];
  for (let i = 0; i < 2000; ++i) junk.push({ i, text: `${title} ${i}`, list: [i, [title]] });
  // Some of it lives on to the next press, so that collections have work.
  kept = junk.filter((_, i) => i % 50 === 0);
  return junk.length + kept.length;
}

function App() {
  const [last, setLast] = useState("none");
  useEffect(() => console.log("RENDERED"), []);
  return (
    <MenubarExtra title={`Churn: ${last}`}>
      {titles.map((title) => (
        <MenuItem
          key={title}
          title={title}
          onItemPress={() => {
            churn(title);
            presses[title] = (presses[title] ?? 0) + 1;
            console.log(`PRESSED ${title} ${presses[title]}`);
            setLast(`${title} ${presses[title]}`);
          }}
        />
      ))}
    </MenubarExtra>
  );
}

AppRegistry.registerComponent("varnelo", () => App);
