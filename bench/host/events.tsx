// SPDX-License-Identifier: GPL-3.0-or-later
// A status item whose title follows a module's status events, as the
// application's tray title follows the engine's: the listener sets the new
// title on the item directly when it changed, and nothing when it did not.
import { useEffect, useRef } from "react";
import { AppRegistry, NativeEventEmitter, NativeModules, requireNativeComponent, setNativeProps } from "varnelo-host";
import { titleFor, type SpeedUpdate } from "../../js/app/model";

const Item = requireNativeComponent<{ title?: string; ref?: React.Ref<unknown> }>("BenchItemView");

function StatusItem() {
  const item = useRef<unknown>(null);
  const sent = useRef("");
  useEffect(() => {
    const emitter = new NativeEventEmitter(NativeModules.BenchEmitter);
    const subscription = emitter.addListener("onSpeedUpdate", (update: SpeedUpdate) => {
      const title = titleFor(true, update);
      if (title === sent.current || item.current === null) return;
      sent.current = title;
      setNativeProps(item.current, { title });
    });
    // 400 events, ten seconds' worth.
    NativeModules.BenchEmitter.run(400);
    return () => subscription.remove();
  }, []);
  return <Item ref={item} title="" />;
}

AppRegistry.registerComponent("varnelo", () => StatusItem);
