import React, { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { NativeEventEmitter, NativeModules, requireNativeComponent } from "varnelo-host";
import {
  ACCESS_RECHECK_MS,
  CHOICE_KEYS,
  CLICK_PRESETS,
  Choices,
  DEFAULT_CHOICES,
  SOUND_PRESETS,
  SpeedUpdate,
  VOLUME_LEVELS,
  checked,
  choicesFromStorage,
  startErrorText,
  storedText,
  titleFor,
  volumeTitle,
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
  setMusicVolume(level: number): void;
  setClickVolume(level: number): void;
}

interface Settings {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
  getStartAtLogin(): Promise<boolean>;
  setStartAtLogin(enabled: boolean): Promise<boolean>;
}

const engine = NativeModules.VarneloManager as Engine;
const launcher = NativeModules.AppLauncher as { exitApp(): void };
const settings = NativeModules.Settings as Settings;

// The choices of the last run; the defaults for whatever was never stored.
async function loadChoices(): Promise<Choices> {
  const names = Object.keys(CHOICE_KEYS) as Array<keyof Choices>;
  const values = await Promise.all(names.map((name) => settings.getItem(CHOICE_KEYS[name])));
  const stored: Partial<Record<keyof Choices, string | null>> = {};
  names.forEach((name, i) => {
    stored[name] = values[i];
  });
  return choicesFromStorage(stored);
}

function remember(name: keyof Choices, value: number | boolean): void {
  settings.setItem(CHOICE_KEYS[name], storedText(value)).catch((e: unknown) => {
    console.error(`varnelo: could not remember ${name}: ${String(e)}`);
  });
}

type Access = "unknown" | "granted" | "missing";

export function App(): React.ReactElement | null {
  const [access, setAccess] = useState<Access>("unknown");
  const [running, setRunning] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [soundPreset, setSoundPreset] = useState(DEFAULT_CHOICES.soundPreset);
  const [clickPreset, setClickPreset] = useState(DEFAULT_CHOICES.clickPreset);
  const [clicksOn, setClicksOn] = useState(DEFAULT_CHOICES.clicksOn);
  const [musicVolume, setMusicVolume] = useState(DEFAULT_CHOICES.musicVolume);
  const [clickVolume, setClickVolume] = useState(DEFAULT_CHOICES.clickVolume);
  // Unknown until the autostart entry has been looked at.
  const [startAtLogin, setStartAtLogin] = useState<boolean | null>(null);
  const [title, setTitle] = useState("");
  // The title last asked for: while the energy decays slowly the engine's
  // events often carry the same bars, and even an unchanged setState costs
  // React a pass.
  const titleRef = useRef("");
  const runningRef = useRef(false);
  runningRef.current = running;
  // A user who chose Stop hears nothing until they choose Start, even after
  // keyboard access arrives or the next login.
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

  const stop = useCallback(() => {
    engine.stopEngine();
    setRunning(false);
    titleRef.current = "";
    setTitle("");
    stoppedByUserRef.current = true;
    remember("stoppedByUser", true);
  }, []);

  const startByUser = useCallback(() => {
    stoppedByUserRef.current = false;
    remember("stoppedByUser", false);
    void start();
  }, [start]);

  // Launch: the remembered choices first, so the first notes already use
  // them; then start as soon as keyboard access is there, unless the user
  // had stopped the engine.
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
      engine.setSoundPreset(choices.soundPreset);
      engine.setFoleyPreset(choices.clickPreset);
      engine.setFoleyClicks(choices.clicksOn);
      engine.setMusicVolume(choices.musicVolume / 100);
      engine.setClickVolume(choices.clickVolume / 100);
      setSoundPreset(choices.soundPreset);
      setClickPreset(choices.clickPreset);
      setClicksOn(choices.clicksOn);
      setMusicVolume(choices.musicVolume);
      setClickVolume(choices.clickVolume);
      stoppedByUserRef.current = choices.stoppedByUser;
      setLoaded(true);
      settings.getStartAtLogin().then(setStartAtLogin, (e: unknown) => {
        console.error(`varnelo: cannot tell whether Varnelo starts at login: ${String(e)}`);
      });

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
        if (!runningRef.current && !stoppedByUserRef.current) void start();
      });
    }, ACCESS_RECHECK_MS);
    return () => clearInterval(timer);
  }, [access, start]);

  // The live visualizer as the tray title. Only a changed string reaches
  // React, so a run of events with the same bars costs next to nothing.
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
      remember("soundPreset", id);
    };
    const chooseClick = (id: number) => {
      engine.setFoleyPreset(id);
      setClickPreset(id);
      remember("clickPreset", id);
      if (!clicksOn) {
        engine.setFoleyClicks(true);
        setClicksOn(true);
        remember("clicksOn", true);
      }
    };
    const toggleClicks = () => {
      engine.setFoleyClicks(!clicksOn);
      setClicksOn(!clicksOn);
      remember("clicksOn", !clicksOn);
    };
    const chooseMusicVolume = (percent: number) => {
      engine.setMusicVolume(percent / 100);
      setMusicVolume(percent);
      remember("musicVolume", percent);
    };
    const chooseClickVolume = (percent: number) => {
      engine.setClickVolume(percent / 100);
      setClickVolume(percent);
      remember("clickVolume", percent);
    };
    const toggleStartAtLogin = () => {
      // The mark follows the entry as it is afterwards, not the wish.
      settings.setStartAtLogin(startAtLogin !== true).then(setStartAtLogin, (e: unknown) => {
        console.error(`varnelo: Start at Login could not be changed: ${String(e)}`);
        settings.getStartAtLogin().then(setStartAtLogin, () => undefined);
      });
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
          onItemPress={running ? stop : startByUser}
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
        <MenuBarExtraItemView title="Music Volume">
          {VOLUME_LEVELS.map((percent) => (
            <MenuBarExtraItemView
              key={percent}
              title={volumeTitle(percent)}
              controlState={checked(percent === musicVolume)}
              onItemPress={() => chooseMusicVolume(percent)}
            />
          ))}
        </MenuBarExtraItemView>
        <MenuBarExtraItemView title="Click Volume">
          {VOLUME_LEVELS.map((percent) => (
            <MenuBarExtraItemView
              key={percent}
              title={volumeTitle(percent)}
              controlState={checked(percent === clickVolume)}
              onItemPress={() => chooseClickVolume(percent)}
            />
          ))}
        </MenuBarExtraItemView>
        <MenuBarExtraSeparatorView />
        <MenuBarExtraItemView
          title="Start at Login"
          controlState={checked(startAtLogin === true)}
          onItemPress={toggleStartAtLogin}
        />
        <MenuBarExtraItemView
          title="Quit Varnelo"
          keyEquivalent="q"
          keyEquivalentModifierMask="COMMAND"
          onItemPress={() => launcher.exitApp()}
        />
      </>
    );
  }, [
    access,
    startError,
    running,
    soundPreset,
    clickPreset,
    clicksOn,
    musicVolume,
    clickVolume,
    startAtLogin,
    startByUser,
    stop,
  ]);

  // Nothing shows until the remembered choices are in, so the menu never
  // flashes the defaults' check marks.
  if (!loaded) return null;

  return (
    <MenubarExtraView icon="varnelo" title={running ? title : ""}>
      {menu}
    </MenubarExtraView>
  );
}
