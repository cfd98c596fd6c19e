// SPDX-License-Identifier: GPL-3.0-or-later
// The UI's own logic, kept apart from React so it can be tested plainly:
// what the presets are called, how engine events become the tray title, and
// how a failed start reads in the menu.

export interface SoundPreset {
  readonly id: number;
  readonly title: string;
}

// Sound presets in the engine's numbering; 4 plays no music at all.
export const SOUND_PRESETS: readonly SoundPreset[] = [
  { id: 0, title: "Triangle" },
  { id: 1, title: "Square" },
  { id: 2, title: "Soft Pad" },
  { id: 3, title: "Organ" },
  { id: 4, title: "No music" },
];

// Click models in the engine's numbering.
export const CLICK_PRESETS: readonly SoundPreset[] = [
  { id: 0, title: "Soft Thock" },
  { id: 1, title: "Mechanical" },
  { id: 2, title: "Tick" },
  { id: 3, title: "Typewriter" },
];

export const DEFAULT_SOUND_PRESET = 0;
export const DEFAULT_CLICK_PRESET = 0;
export const DEFAULT_CLICKS_ON = true;

// How often a missing keyboard access is checked again, in milliseconds.
export const ACCESS_RECHECK_MS = 5000;

export interface SpeedUpdate {
  speed?: unknown;
  energy?: unknown;
  visualizer?: unknown;
}

// The tray title: the live four-glyph visualizer while the engine runs,
// nothing while it is stopped. A malformed event keeps the title blank
// rather than showing garbage in the panel.
export function titleFor(running: boolean, update: SpeedUpdate | null): string {
  if (!running || update === null) return "";
  const v = update.visualizer;
  if (typeof v !== "string") return "";
  return v;
}

export interface StartError {
  code?: unknown;
  message?: unknown;
}

// The text of the disabled menu entry that reports a failed start.
export function startErrorText(error: StartError | null | undefined): string {
  if (!error) return "Could not start";
  const message = typeof error.message === "string" && error.message !== "" ? error.message : "";
  if (error.code === "no_permission") {
    return message || "Keyboard access is required";
  }
  return message || "Could not start the sound engine";
}

export type ControlState = "ON" | "OFF" | "MIXED";

export function checked(on: boolean): ControlState {
  return on ? "ON" : "OFF";
}

// The levels the volume menus offer, in percent of the level as rendered.
// Above 100 % the quiet clicks can be brought up to a peer's loudness.
export const VOLUME_LEVELS: readonly number[] = [200, 150, 100, 75, 50, 25];
export const DEFAULT_VOLUME = 100;

export function volumeTitle(percent: number): string {
  return `${percent}%`;
}

// What the user chose, as remembered between runs.
export interface Choices {
  soundPreset: number;
  clickPreset: number;
  clicksOn: boolean;
  musicVolume: number; // percent, one of VOLUME_LEVELS
  clickVolume: number; // percent, one of VOLUME_LEVELS
  stoppedByUser: boolean;
}

export const DEFAULT_CHOICES: Readonly<Choices> = {
  soundPreset: DEFAULT_SOUND_PRESET,
  clickPreset: DEFAULT_CLICK_PRESET,
  clicksOn: DEFAULT_CLICKS_ON,
  musicVolume: DEFAULT_VOLUME,
  clickVolume: DEFAULT_VOLUME,
  stoppedByUser: false,
};

// The key each choice is kept under in the Settings module.
export const CHOICE_KEYS: Readonly<Record<keyof Choices, string>> = {
  soundPreset: "soundPreset",
  clickPreset: "clickPreset",
  clicksOn: "clicksOn",
  musicVolume: "musicVolume",
  clickVolume: "clickVolume",
  stoppedByUser: "stoppedByUser",
};

function storedNumber(text: string | null | undefined, allowed: readonly number[]): number | null {
  if (typeof text !== "string" || !/^[0-9]{1,3}$/.test(text)) return null;
  const value = Number(text);
  return allowed.includes(value) ? value : null;
}

function storedBoolean(text: string | null | undefined): boolean | null {
  return text === "true" ? true : text === "false" ? false : null;
}

// The choices from what the store holds (a key's text, or null when it holds
// nothing). A value that is missing, malformed or out of range gives that
// choice's default, so an edited or older file never leaves the menu without
// a check mark.
export function choicesFromStorage(stored: Partial<Record<keyof Choices, string | null>>): Choices {
  const sounds = SOUND_PRESETS.map((p) => p.id);
  const clicks = CLICK_PRESETS.map((p) => p.id);
  return {
    soundPreset: storedNumber(stored.soundPreset, sounds) ?? DEFAULT_CHOICES.soundPreset,
    clickPreset: storedNumber(stored.clickPreset, clicks) ?? DEFAULT_CHOICES.clickPreset,
    clicksOn: storedBoolean(stored.clicksOn) ?? DEFAULT_CHOICES.clicksOn,
    musicVolume: storedNumber(stored.musicVolume, VOLUME_LEVELS) ?? DEFAULT_CHOICES.musicVolume,
    clickVolume: storedNumber(stored.clickVolume, VOLUME_LEVELS) ?? DEFAULT_CHOICES.clickVolume,
    stoppedByUser: storedBoolean(stored.stoppedByUser) ?? DEFAULT_CHOICES.stoppedByUser,
  };
}

// The text a choice is stored as; choicesFromStorage reads it back.
export function storedText(value: number | boolean): string {
  return String(value);
}
