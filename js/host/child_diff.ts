// SPDX-License-Identifier: GPL-3.0-or-later
// How one parent's children change within a commit, in the terms of the
// host's batch rules: every removal comes before any insertion, and the
// insertions of a parent come in ascending index order, each index the
// child's final position.
//
// Children that keep their relative order stay where they are; every other
// child (new or moved) is inserted at its final index, a moved one after
// being removed. The result turns `before` into `after` with only ascending
// insertions.

export interface ChildChanges<T> {
  // In their order in `before`.
  removes: T[];
  // In ascending index order.
  inserts: Array<{ child: T; index: number }>;
}

export function diffChildren<T>(before: readonly T[], after: readonly T[]): ChildChanges<T> {
  const afterSet = new Set(after);
  const beforeSet = new Set(before);
  const kept = before.filter((c) => afterSet.has(c));
  const leaving = new Set(before.filter((c) => !afterSet.has(c)));
  const inserts: Array<{ child: T; index: number }> = [];
  let p = 0;
  for (let i = 0; i < after.length; i++) {
    const child = after[i];
    while (p < kept.length && leaving.has(kept[p])) p++;
    if (p < kept.length && kept[p] === child) {
      p++;
      continue;
    }
    if (beforeSet.has(child)) leaving.add(child);
    inserts.push({ child, index: i });
  }
  return { removes: before.filter((c) => leaving.has(c)), inserts };
}
