import { strict as assert } from "node:assert";
import { test } from "node:test";
import { CLICK_PRESETS, SOUND_PRESETS, checked, startErrorText, titleFor } from "./model";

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

test("presets cover the engine's numbering without gaps", () => {
  assert.deepEqual(SOUND_PRESETS.map((p) => p.id), [0, 1, 2, 3, 4]);
  assert.deepEqual(CLICK_PRESETS.map((p) => p.id), [0, 1, 2, 3]);
  assert.equal(SOUND_PRESETS[4].title, "No music");
  assert.equal(checked(true), "ON");
  assert.equal(checked(false), "OFF");
});
