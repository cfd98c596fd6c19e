import React, { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { NativeEventEmitter, NativeModules, requireNativeComponent } from "varnelo-host";
import {
  ACCESS_RECHECK_MS,
  CLICK_PRESETS,
  DEFAULT_CLICK_PRESET,
  DEFAULT_CLICKS_ON,
  DEFAULT_SOUND_PRESET,
  SOUND_PRESETS,
  SpeedUpdate,
  checked,
  startErrorText,
  titleFor,
} from "./model";

interface StatusItemProps {
  icon?: string;
  title?: string;
  children?: React.ReactNode;
}
interface ItemProps {
  title?: string;
  icon?: string;
  keyEquivalent?: string;
  keyEquivalentModifierMask?: string;
  controlState?: "ON" | "OFF" | "MIXED";
  onItemPress?: () => void;
  children?: React.ReactNode;
}

const MenubarExtraView = requireNativeComponent<StatusItemProps>("MenubarExtraView");
const MenuBarExtraItemView = requireNativeComponent<ItemProps>("MenuBarExtraItemView");
const MenuBarExtraSeparatorView = requireNativeComponent<object>("MenuBarExtraSeparatorView");

interface Engine {
  checkAccessibility(): Promise<boolean>;
  requestAccessibility(): void;
  getEngineStatus(): Promise<boolean>;
  setFoleyClicks(enabled: boolean): void;
  setSoundPreset(preset: number): void;
  setFoleyPreset(preset: number): void;
  startEngine(): Promise<boolean>;
  stopEngine(): void;
}

const engine = NativeModules.VarneloManager as Engine;
const launcher = NativeModules.AppLauncher as { exitApp(): void };

type Access = "unknown" | "granted" | "missing";

export function App(): React.ReactElement {
  const [access, setAccess] = useState<Access>("unknown");
  const [running, setRunning] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const [soundPreset, setSoundPreset] = useState(DEFAULT_SOUND_PRESET);
  const [clickPreset, setClickPreset] = useState(DEFAULT_CLICK_PRESET);
  const [clicksOn, setClicksOn] = useState(DEFAULT_CLICKS_ON);
  const [title, setTitle] = useState("");
  // The title last asked for: the engine repeats an unchanged one twenty
  // times a second, and even an unchanged setState costs React a pass.
  const titleRef = useRef("");
  const runningRef = useRef(false);
  runningRef.current = running;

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

  const stop = useCallback(() => {
    engine.stopEngine();
    setRunning(false);
    titleRef.current = "";
    setTitle("");
  }, []);

  // Launch: presets first, so the first notes already use them; then start
  // as soon as keyboard access is there.
  useEffect(() => {
    engine.setSoundPreset(DEFAULT_SOUND_PRESET);
    engine.setFoleyPreset(DEFAULT_CLICK_PRESET);
    engine.setFoleyClicks(DEFAULT_CLICKS_ON);
    engine.checkAccessibility().then((ok) => {
      setAccess(ok ? "granted" : "missing");
      if (ok) {
        void start();
      } else {
        console.warn(
          'varnelo: no key presses can be observed yet; choose "Allow keyboard access…" in the tray menu',
        );
      }
    });
  }, [start]);

  // While access is missing, look again now and then, and start once it is
  // granted (for example after the user joined the input group).
  useEffect(() => {
    if (access !== "missing") return undefined;
    const timer = setInterval(() => {
      engine.checkAccessibility().then((ok) => {
        if (!ok) return;
        setAccess("granted");
        setStartError(null);
        if (!runningRef.current) void start();
      });
    }, ACCESS_RECHECK_MS);
    return () => clearInterval(timer);
  }, [access, start]);

  // The live visualizer as the tray title. Only a changed string reaches
  // React, so a resting engine (four spaces, twenty times a second) costs
  // next to nothing.
  useEffect(() => {
    const emitter = new NativeEventEmitter(NativeModules.VarneloManager);
    const subscription = emitter.addListener("onSpeedUpdate", (update: SpeedUpdate) => {
      const next = titleFor(runningRef.current, update);
      if (next === titleRef.current) return;
      titleRef.current = next;
      setTitle(next);
    });
    return () => subscription.remove();
  }, []);

  // The menu changes only with these; the title changes with nearly every
  // key press. Kept as one element between those changes, React passes the
  // whole menu by when only the title moved, and a key press costs the
  // script one small render instead of the menu's.
  const menu = useMemo(() => {
    const chooseSound = (id: number) => {
      engine.setSoundPreset(id);
      setSoundPreset(id);
    };
    const chooseClick = (id: number) => {
      engine.setFoleyPreset(id);
      setClickPreset(id);
      if (!clicksOn) {
        engine.setFoleyClicks(true);
        setClicksOn(true);
      }
    };
    const toggleClicks = () => {
      engine.setFoleyClicks(!clicksOn);
      setClicksOn(!clicksOn);
    };

    return (
      <>
        {access === "missing" ? (
          <MenuBarExtraItemView
            title="Allow keyboard access…"
            icon="dialog-warning-symbolic"
            onItemPress={() => engine.requestAccessibility()}
          />
        ) : null}
        {startError !== null ? <MenuBarExtraItemView title={startError} /> : null}
        <MenuBarExtraItemView
          title={running ? "Stop" : "Start"}
          icon={running ? "media-playback-stop-symbolic" : "media-playback-start-symbolic"}
          onItemPress={running ? stop : () => void start()}
        />
        <MenuBarExtraSeparatorView />
        <MenuBarExtraItemView title="Sound">
          {SOUND_PRESETS.map((p) => (
            <MenuBarExtraItemView
              key={p.id}
              title={p.title}
              controlState={checked(p.id === soundPreset)}
              onItemPress={() => chooseSound(p.id)}
            />
          ))}
        </MenuBarExtraItemView>
        <MenuBarExtraItemView title="Clicks">
          <MenuBarExtraItemView
            title="Key clicks"
            controlState={checked(clicksOn)}
            onItemPress={toggleClicks}
          />
          <MenuBarExtraSeparatorView />
          {CLICK_PRESETS.map((p) => (
            <MenuBarExtraItemView
              key={p.id}
              title={p.title}
              controlState={checked(clicksOn && p.id === clickPreset)}
              onItemPress={() => chooseClick(p.id)}
            />
          ))}
        </MenuBarExtraItemView>
        <MenuBarExtraSeparatorView />
        <MenuBarExtraItemView
          title="Quit Varnelo"
          keyEquivalent="q"
          keyEquivalentModifierMask="COMMAND"
          onItemPress={() => launcher.exitApp()}
        />
      </>
    );
  }, [access, startError, running, soundPreset, clickPreset, clicksOn, start, stop]);

  return (
    <MenubarExtraView icon="varnelo" title={running ? title : ""}>
      {menu}
    </MenubarExtraView>
  );
}
