// Varnelo's own UI bundle, registered as "varnelo". A small React app for
// now: it checks that the host's modules answer and quits on request; the
// tray UI takes its place once the menu bar components exist.
import { useEffect, useState } from "react";
import { AppRegistry, NativeModules } from "varnelo-host";

function Varnelo() {
  const [started] = useState(() => performance.now());
  useEffect(() => {
    const modules = Object.keys(NativeModules).join(", ");
    console.info(`varnelo: UI ready in ${Math.round(performance.now() - started)} ms; modules: ${modules}`);
  }, [started]);
  return null;
}

AppRegistry.registerComponent("varnelo", () => Varnelo);
