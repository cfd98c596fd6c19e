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
