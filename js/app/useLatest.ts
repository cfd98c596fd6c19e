// SPDX-License-Identifier: GPL-3.0-or-later
import { MutableRefObject, useLayoutEffect, useRef } from "react";

// A ref that holds `value` as last committed, for callbacks that outlive a
// render (native events, timers). It is set as the render is committed,
// before any later event can read it, and never by a render React may
// still throw away.
export function useLatest<T>(value: T): MutableRefObject<T> {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  }, [value]);
  return ref;
}
