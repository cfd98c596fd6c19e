// SPDX-License-Identifier: GPL-3.0-or-later
import { useCallback, useEffect, useRef, useState } from "react";
import { ACCESS_RECHECK_MS, Choices, DEFAULT_CHOICES, startErrorText } from "./model";
import { engine, loadChoices, remember } from "./nativeModules";
import { useLatest } from "./useLatest";

export type Access = "unknown" | "granted" | "missing";

export interface EngineState {
  access: Access;
  running: boolean;
  // The text of a failed start, shown in the menu until a start succeeds.
  startError: string | null;
  // Whether the remembered choices are in; nothing shows before.
  loaded: boolean;
  // The menu's Start and Stop.
  startByUser(): void;
  stopByUser(): void;
}

export interface Launch {
  // Hands the engine the remembered choices, before it first starts.
  applyChoices(choices: Choices): void;
  // Called once the choices are in.
  lookUpStartAtLogin(): void;
}

// The sound engine's life: at launch the remembered choices first, so the
// first notes already use them; then a start as soon as keyboard access is
// there, unless the user had stopped the engine. A user who chose Stop hears
// nothing until they choose Start, even after keyboard access arrives or the
// next login.
export function useEngine({ applyChoices, lookUpStartAtLogin }: Launch): EngineState {
  const [access, setAccess] = useState<Access>("unknown");
  const [running, setRunning] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const runningRef = useLatest(running);
  const stoppedByUserRef = useRef(false);

  const start = useCallback(async () => {
    try {
      await engine.startEngine();
      setStartError(null);
      setRunning(true);
    } catch (e) {
      const error = e as { code?: unknown; message?: unknown };
      if (error.code === "no_permission") setAccess("missing");
      const text = startErrorText(error);
      // The menu shows it; the log says it too, for a start from a terminal.
      console.error(`varnelo: the sound engine did not start: ${text}`);
      setStartError(text);
      setRunning(false);
    }
  }, []);

  const stopByUser = useCallback(() => {
    engine.stopEngine();
    setRunning(false);
    stoppedByUserRef.current = true;
    remember("stoppedByUser", true);
  }, []);

  const startByUser = useCallback(() => {
    stoppedByUserRef.current = false;
    remember("stoppedByUser", false);
    void start();
  }, [start]);

  useEffect(() => {
    let cancelled = false;
    void (async () => {
      let choices: Choices = DEFAULT_CHOICES;
      try {
        choices = await loadChoices();
      } catch (e) {
        console.error(`varnelo: the remembered choices could not be read: ${String(e)}`);
      }
      if (cancelled) return;
      applyChoices(choices);
      stoppedByUserRef.current = choices.stoppedByUser;
      setLoaded(true);
      lookUpStartAtLogin();

      const ok = await engine.checkAccessibility();
      if (cancelled) return;
      setAccess(ok ? "granted" : "missing");
      if (!ok) {
        console.warn(
          'varnelo: no key presses can be observed yet; choose "Allow keyboard access…" in the tray menu',
        );
      } else if (!choices.stoppedByUser) {
        void start();
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [start, applyChoices, lookUpStartAtLogin]);

  // While access is missing, look again now and then, and start once it is
  // granted (for example after the user joined the input group).
  useEffect(() => {
    if (access !== "missing") return undefined;
    const timer = setInterval(() => {
      engine.checkAccessibility().then((ok) => {
        if (!ok) return;
        setAccess("granted");
        setStartError(null);
        if (!runningRef.current && !stoppedByUserRef.current) void start();
      });
    }, ACCESS_RECHECK_MS);
    return () => clearInterval(timer);
  }, [access, start, runningRef]);

  return { access, running, startError, loaded, startByUser, stopByUser };
}
