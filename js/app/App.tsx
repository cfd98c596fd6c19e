// SPDX-License-Identifier: GPL-3.0-or-later
import React, { useMemo, useRef } from "react";
import { MenubarExtraView, trayMenu } from "./TrayMenu";
import { useChoices } from "./useChoices";
import { useEngine } from "./useEngine";
import { useStartAtLogin } from "./useStartAtLogin";
import { useTrayTitle } from "./useTrayTitle";

export function App(): React.ReactElement | null {
  const sound = useChoices();
  const login = useStartAtLogin();
  const engine = useEngine({ applyChoices: sound.apply, lookUpStartAtLogin: login.lookUp });

  // The menu changes only with these; the title changes with nearly every
  // key press. Kept as one element between those changes, React passes the
  // whole menu by when only the title moved.
  const { access, startError, running, startByUser, stopByUser } = engine;
  const { soundPreset, clickPreset, clicksOn, musicVolume, clickVolume } = sound.choices;
  const { chooseSound, chooseClick, toggleClicks, chooseMusicVolume, chooseClickVolume } = sound;
  const { startAtLogin, toggle: toggleStartAtLogin } = login;
  const menu = useMemo(
    () =>
      trayMenu({
        access,
        startError,
        running,
        choices: { soundPreset, clickPreset, clicksOn, musicVolume, clickVolume },
        startAtLogin,
        startByUser,
        stopByUser,
        chooseSound,
        chooseClick,
        toggleClicks,
        chooseMusicVolume,
        chooseClickVolume,
        toggleStartAtLogin,
      }),
    [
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
      stopByUser,
      chooseSound,
      chooseClick,
      toggleClicks,
      chooseMusicVolume,
      chooseClickVolume,
      toggleStartAtLogin,
    ],
  );

  // Nothing shows until the remembered choices are in, so the menu never
  // flashes the defaults' check marks.
  if (!engine.loaded) return null;

  return <TrayItem running={running} menu={menu} />;
}

// The item itself, with its live title, which useTrayTitle sets on the item
// without a render.
function TrayItem({ running, menu }: { running: boolean; menu: React.ReactElement }): React.ReactElement {
  const item = useRef<unknown>(null);
  useTrayTitle(item, running);
  return (
    <MenubarExtraView ref={item} icon="varnelo">
      {menu}
    </MenubarExtraView>
  );
}
