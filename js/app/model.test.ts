// SPDX-License-Identifier: GPL-3.0-or-later
import { strict as assert } from "node:assert";
import { test } from "node:test";
import {
  DEFAULT_CHOICES,
  VOLUME_LEVELS,
  choicesFromStorage,
  startErrorText,
  storedText,
  titleFor,
} from "./model";

test("the title shows the visualizer only while the engine runs", () => {
  const cases: Array<[boolean, unknown, string]> = [
    [true, { visualizer: "▂▄▆▇", energy: 0.9, speed: 2.06 }, "▂▄▆▇"],
    [true, { visualizer: "    ", energy: 0, speed: 0.8 }, "    "],
    [false, { visualizer: "▂▄▆▇" }, ""],
    [true, { visualizer: 42 }, ""],
    [true, {}, ""],
    [true, null, ""],
  ];
  for (const [running, update, expected] of cases) {
    assert.equal(titleFor(running, update as never), expected, JSON.stringify([running, update]));
  }
});

test("a failed start reads as its message, with a fallback for each code", () => {
  assert.equal(
    startErrorText({ code: "engine_start_failed", message: "Failed to start engine: no sound server" }),
    "Failed to start engine: no sound server",
  );
  assert.equal(startErrorText({ code: "no_permission" }), "Keyboard access is required");
  assert.equal(startErrorText({ code: "engine_start_failed", message: "" }), "Could not start the sound engine");
  assert.equal(startErrorText(null), "Could not start");
});

test("remembered choices come back as stored, and anything odd gives that choice's default", () => {
  const chosen = {
    soundPreset: 2,
    clickPreset: 3,
    clicksOn: false,
    musicVolume: 25,
    clickVolume: 150,
    stoppedByUser: true,
  };
  const stored = Object.fromEntries(Object.entries(chosen).map(([k, v]) => [k, storedText(v)]));
  assert.deepEqual(choicesFromStorage(stored), chosen);
  assert.deepEqual(choicesFromStorage({}), DEFAULT_CHOICES);

  const odd: Array<[string, string | null]> = [
    ["soundPreset", "5"],
    ["soundPreset", "-1"],
    ["soundPreset", "2.0"],
    ["soundPreset", " 2"],
    ["soundPreset", ""],
    ["clickPreset", "4"],
    ["clickPreset", "Typewriter"],
    ["clicksOn", "yes"],
    ["clicksOn", "TRUE"],
    ["musicVolume", "33"],
    ["musicVolume", "0.25"],
    ["musicVolume", "1e2"],
    ["clickVolume", "300"],
    ["stoppedByUser", "1"],
    ["stoppedByUser", null],
  ];
  for (const [key, text] of odd) {
    const choices = choicesFromStorage({ ...stored, [key]: text });
    assert.deepEqual(choices, { ...chosen, [key]: (DEFAULT_CHOICES as Record<string, unknown>)[key] }, `${key}=${text}`);
  }
  assert.deepEqual(VOLUME_LEVELS, [200, 150, 100, 75, 50, 25]);
});
