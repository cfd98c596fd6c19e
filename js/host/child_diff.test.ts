// SPDX-License-Identifier: GPL-3.0-or-later
import { strict as assert } from "node:assert";
import { test } from "node:test";
import { diffChildren } from "./child_diff";

// Operations as the host applies them: "-x" removes x, "+x@i" inserts x at
// its final index i.
function operations(before: string[], after: string[]): string[] {
  const { removes, inserts } = diffChildren(before, after);
  return [...removes.map((c) => `-${c}`), ...inserts.map(({ child, index }) => `+${child}@${index}`)];
}

// The host's rule: every removal first, then the insertions in order.
function applied(before: string[], after: string[]): string[] {
  const { removes, inserts } = diffChildren(before, after);
  const children = before.filter((c) => !removes.includes(c));
  for (const { child, index } of inserts) children.splice(index, 0, child);
  return children;
}

const cases: Array<[string, string[], string[], string[]]> = [
  ["an unchanged list sends nothing", ["a", "b", "c"], ["a", "b", "c"], []],
  ["an appended child is inserted at the end", ["a", "b"], ["a", "b", "c"], ["+c@2"]],
  ["a prepended child is inserted at the front", ["a", "b"], ["c", "a", "b"], ["+c@0"]],
  ["a removed child is only removed", ["a", "b", "c"], ["a", "c"], ["-b"]],
  ["a child replaced in place", ["a", "b", "c"], ["a", "d", "c"], ["-b", "+d@1"]],
  ["the last child moved to the front moves alone", ["a", "b", "c"], ["c", "a", "b"], ["-c", "+c@0"]],
  // The children that keep their order are those from the first one kept
  // onwards: moving the first child to the end moves the others instead.
  ["the first child moved to the end", ["a", "b", "c"], ["b", "c", "a"], ["-b", "-c", "+b@0", "+c@1"]],
  ["two children swapped", ["a", "b"], ["b", "a"], ["-b", "+b@0"]],
  ["a reversed list", ["a", "b", "c"], ["c", "b", "a"], ["-b", "-c", "+c@0", "+b@1"]],
  ["every child replaced", ["a", "b"], ["c", "d"], ["-a", "-b", "+c@0", "+d@1"]],
  ["children into an empty parent", [], ["a", "b"], ["+a@0", "+b@1"]],
  ["every child removed", ["a", "b"], [], ["-a", "-b"]],
  ["a move and a new child together", ["a", "b", "c", "d"], ["d", "a", "x", "b", "c"], ["-d", "+d@0", "+x@2"]],
];

test("a parent's new child order becomes removals, then ascending insertions", () => {
  for (const [what, before, after, expected] of cases) {
    assert.deepEqual(operations(before, after), expected, what);
  }
});

test("the operations turn the old order into the new one, inserting in ascending order", () => {
  for (const [what, before, after] of cases) {
    assert.deepEqual(applied(before, after), after, what);
    const indices = diffChildren(before, after).inserts.map((i) => i.index);
    assert.deepEqual(indices, [...indices].sort((x, y) => x - y), what);
  }
});
