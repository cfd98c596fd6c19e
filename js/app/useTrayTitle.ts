// SPDX-License-Identifier: GPL-3.0-or-later
import { useCallback, useEffect, useRef } from "react";
import { NativeEventEmitter, NativeModules, setNativeProps } from "varnelo-host";
import { SpeedUpdate, titleFor } from "./model";
import { useLatest } from "./useLatest";

// The live visualizer as the title of the tray item that `item` holds, while
// the engine runs; no title otherwise. The title changes with nearly every
// key press, so it goes to the item directly rather than through a render:
// a render for each key press was most of what typing cost the script. Only
// a changed string is sent.
export function useTrayTitle(item: { readonly current: unknown }, running: boolean): void {
  // The title last sent.
  const sent = useRef("");
  const runningRef = useLatest(running);

  const show = useCallback(
    (title: string) => {
      if (title === sent.current || item.current === null) return;
      sent.current = title;
      setNativeProps(item.current, { title });
    },
    [item],
  );

  // A stop blanks the title at once; after a start the next event shows it.
  useEffect(() => {
    if (!running) show("");
  }, [running, show]);

  useEffect(() => {
    const emitter = new NativeEventEmitter(NativeModules.VarneloManager);
    const subscription = emitter.addListener("onSpeedUpdate", (update: SpeedUpdate) => {
      show(titleFor(runningRef.current, update));
    });
    return () => subscription.remove();
  }, [show, runningRef]);
}
