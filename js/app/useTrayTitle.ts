import { useCallback, useEffect, useRef, useState } from "react";
import { NativeEventEmitter, NativeModules } from "varnelo-host";
import { SpeedUpdate, titleFor } from "./model";
import { useLatest } from "./useLatest";

export interface TrayTitle {
  // The live visualizer while the engine runs, else nothing.
  title: string;
  // Blanks the title at once, as a stop does.
  clear(): void;
}

// The live visualizer as the tray title. Only a changed string reaches
// React: while the energy decays slowly the engine's events often carry the
// same bars, and even an unchanged setState costs React a pass.
export function useTrayTitle(running: boolean): TrayTitle {
  const [title, setTitle] = useState("");
  // The title last asked for.
  const titleRef = useRef("");
  const runningRef = useLatest(running);

  useEffect(() => {
    const emitter = new NativeEventEmitter(NativeModules.VarneloManager);
    const subscription = emitter.addListener("onSpeedUpdate", (update: SpeedUpdate) => {
      const next = titleFor(runningRef.current, update);
      if (next === titleRef.current) return;
      titleRef.current = next;
      setTitle(next);
    });
    return () => subscription.remove();
  }, [runningRef]);

  const clear = useCallback(() => {
    titleRef.current = "";
    setTitle("");
  }, []);

  return { title: running ? title : "", clear };
}
