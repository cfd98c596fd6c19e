// SPDX-License-Identifier: GPL-3.0-or-later
// The native modules the UI talks to, typed as it uses them, and the two
// things it does with the settings store: read the last run's choices and
// remember a new one.
import { NativeModules } from "varnelo-host";
import { CHOICE_KEYS, Choices, choicesFromStorage, storedText } from "./model";

export interface Engine {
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

export interface Settings {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
  getStartAtLogin(): Promise<boolean>;
  setStartAtLogin(enabled: boolean): Promise<boolean>;
}

export const engine = NativeModules.VarneloManager as Engine;
export const launcher = NativeModules.AppLauncher as { exitApp(): void };
export const settings = NativeModules.Settings as Settings;

// The choices of the last run; the defaults for whatever was never stored.
export async function loadChoices(): Promise<Choices> {
  const names = Object.keys(CHOICE_KEYS) as Array<keyof Choices>;
  const values = await Promise.all(names.map((name) => settings.getItem(CHOICE_KEYS[name])));
  const stored: Partial<Record<keyof Choices, string | null>> = {};
  names.forEach((name, i) => {
    stored[name] = values[i];
  });
  return choicesFromStorage(stored);
}

export function remember(name: keyof Choices, value: number | boolean): void {
  settings.setItem(CHOICE_KEYS[name], storedText(value)).catch((e: unknown) => {
    console.error(`varnelo: could not remember ${name}: ${String(e)}`);
  });
}
