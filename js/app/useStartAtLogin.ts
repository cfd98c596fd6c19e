// SPDX-License-Identifier: GPL-3.0-or-later
import { useCallback, useState } from "react";
import { settings } from "./nativeModules";

export interface StartAtLogin {
  // Unknown (null) until the autostart entry has been looked at.
  startAtLogin: boolean | null;
  // Looks at the autostart entry and shows what it found.
  lookUp(): void;
  toggle(): void;
}

// Whether Varnelo starts at login, as the autostart entry says.
export function useStartAtLogin(): StartAtLogin {
  const [startAtLogin, setStartAtLogin] = useState<boolean | null>(null);

  const lookUp = useCallback(() => {
    settings.getStartAtLogin().then(setStartAtLogin, (e: unknown) => {
      console.error(`varnelo: cannot tell whether Varnelo starts at login: ${String(e)}`);
    });
  }, []);

  const toggle = useCallback(() => {
    // The mark follows the entry as it is afterwards, not the wish.
    settings.setStartAtLogin(startAtLogin !== true).then(setStartAtLogin, (e: unknown) => {
      console.error(`varnelo: Start at Login could not be changed: ${String(e)}`);
      settings.getStartAtLogin().then(setStartAtLogin, () => undefined);
    });
  }, [startAtLogin]);

  return { startAtLogin, lookUp, toggle };
}
