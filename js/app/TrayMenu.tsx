// SPDX-License-Identifier: GPL-3.0-or-later
import React from "react";
import { requireNativeComponent } from "varnelo-host";
import { CLICK_PRESETS, ControlState, SOUND_PRESETS, VOLUME_LEVELS, checked, volumeTitle } from "./model";
import { engine, launcher } from "./nativeModules";
import { Access } from "./useEngine";
import { SoundChoices } from "./useChoices";

interface StatusItemProps {
  icon?: string;
  title?: string;
  children?: React.ReactNode;
  ref?: React.Ref<unknown>;
}
interface ItemProps {
  title?: string;
  icon?: string;
  keyEquivalent?: string;
  keyEquivalentModifierMask?: string;
  controlState?: ControlState;
  onItemPress?: () => void;
  children?: React.ReactNode;
}

export const MenubarExtraView = requireNativeComponent<StatusItemProps>("MenubarExtraView");
const MenuBarExtraItemView = requireNativeComponent<ItemProps>("MenuBarExtraItemView");
const MenuBarExtraSeparatorView = requireNativeComponent<object>("MenuBarExtraSeparatorView");

export interface TrayMenuProps {
  access: Access;
  startError: string | null;
  running: boolean;
  choices: SoundChoices;
  startAtLogin: boolean | null;
  startByUser(): void;
  stopByUser(): void;
  chooseSound(id: number): void;
  chooseClick(id: number): void;
  toggleClicks(): void;
  chooseMusicVolume(percent: number): void;
  chooseClickVolume(percent: number): void;
  toggleStartAtLogin(): void;
}

// The tray menu's entries, from what they show and what choosing them does.
export function trayMenu(props: TrayMenuProps): React.ReactElement {
  const { access, startError, running, choices, startAtLogin } = props;
  const { soundPreset, clickPreset, clicksOn, musicVolume, clickVolume } = choices;
  return (
    <>
      {access === "missing" ? (
        <MenuBarExtraItemView
          title="Allow keyboard access…"
          icon="dialog-warning-symbolic"
          onItemPress={() => engine.requestAccessibility()}
        />
      ) : null}
      {startError !== null ? <MenuBarExtraItemView title={startError} /> : null}
      <MenuBarExtraItemView
        title={running ? "Stop" : "Start"}
        icon={running ? "media-playback-stop-symbolic" : "media-playback-start-symbolic"}
        onItemPress={running ? props.stopByUser : props.startByUser}
      />
      <MenuBarExtraSeparatorView />
      <MenuBarExtraItemView title="Sound">
        {SOUND_PRESETS.map((p) => (
          <MenuBarExtraItemView
            key={p.id}
            title={p.title}
            controlState={checked(p.id === soundPreset)}
            onItemPress={() => props.chooseSound(p.id)}
          />
        ))}
      </MenuBarExtraItemView>
      <MenuBarExtraItemView title="Clicks">
        <MenuBarExtraItemView
          title="Key clicks"
          controlState={checked(clicksOn)}
          onItemPress={props.toggleClicks}
        />
        <MenuBarExtraSeparatorView />
        {CLICK_PRESETS.map((p) => (
          <MenuBarExtraItemView
            key={p.id}
            title={p.title}
            controlState={checked(clicksOn && p.id === clickPreset)}
            onItemPress={() => props.chooseClick(p.id)}
          />
        ))}
      </MenuBarExtraItemView>
      <MenuBarExtraItemView title="Music Volume">
        {VOLUME_LEVELS.map((percent) => (
          <MenuBarExtraItemView
            key={percent}
            title={volumeTitle(percent)}
            controlState={checked(percent === musicVolume)}
            onItemPress={() => props.chooseMusicVolume(percent)}
          />
        ))}
      </MenuBarExtraItemView>
      <MenuBarExtraItemView title="Click Volume">
        {VOLUME_LEVELS.map((percent) => (
          <MenuBarExtraItemView
            key={percent}
            title={volumeTitle(percent)}
            controlState={checked(percent === clickVolume)}
            onItemPress={() => props.chooseClickVolume(percent)}
          />
        ))}
      </MenuBarExtraItemView>
      <MenuBarExtraSeparatorView />
      <MenuBarExtraItemView
        title="Start at Login"
        controlState={checked(startAtLogin === true)}
        onItemPress={props.toggleStartAtLogin}
      />
      <MenuBarExtraItemView
        title="Quit Varnelo"
        keyEquivalent="q"
        keyEquivalentModifierMask="COMMAND"
        onItemPress={() => launcher.exitApp()}
      />
    </>
  );
}
