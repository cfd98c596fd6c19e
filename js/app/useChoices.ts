// SPDX-License-Identifier: GPL-3.0-or-later
import { useCallback, useState } from "react";
import { Choices, DEFAULT_CHOICES } from "./model";
import { engine, remember } from "./nativeModules";

// What the menu's check marks show of the user's choices.
export type SoundChoices = Omit<Choices, "stoppedByUser">;

export interface ChoiceState {
  choices: SoundChoices;
  // Hands the engine a run's remembered choices and shows them.
  apply(choices: Choices): void;
  chooseSound(id: number): void;
  chooseClick(id: number): void;
  toggleClicks(): void;
  chooseMusicVolume(percent: number): void;
  chooseClickVolume(percent: number): void;
}

// The sound, the clicks and the two volumes: each choice goes to the engine,
// shows in the menu and is remembered for the next run. Each function keeps
// its identity until the state it reads changes, so the menu built from
// them is rebuilt only when something it shows changed.
export function useChoices(): ChoiceState {
  const [soundPreset, setSoundPreset] = useState(DEFAULT_CHOICES.soundPreset);
  const [clickPreset, setClickPreset] = useState(DEFAULT_CHOICES.clickPreset);
  const [clicksOn, setClicksOn] = useState(DEFAULT_CHOICES.clicksOn);
  const [musicVolume, setMusicVolume] = useState(DEFAULT_CHOICES.musicVolume);
  const [clickVolume, setClickVolume] = useState(DEFAULT_CHOICES.clickVolume);

  const apply = useCallback((choices: Choices) => {
    engine.setSoundPreset(choices.soundPreset);
    engine.setFoleyPreset(choices.clickPreset);
    engine.setFoleyClicks(choices.clicksOn);
    engine.setMusicVolume(choices.musicVolume / 100);
    engine.setClickVolume(choices.clickVolume / 100);
    setSoundPreset(choices.soundPreset);
    setClickPreset(choices.clickPreset);
    setClicksOn(choices.clicksOn);
    setMusicVolume(choices.musicVolume);
    setClickVolume(choices.clickVolume);
  }, []);

  const chooseSound = useCallback((id: number) => {
    engine.setSoundPreset(id);
    setSoundPreset(id);
    remember("soundPreset", id);
  }, []);

  // Choosing a click model while the clicks are off turns them on.
  const chooseClick = useCallback(
    (id: number) => {
      engine.setFoleyPreset(id);
      setClickPreset(id);
      remember("clickPreset", id);
      if (!clicksOn) {
        engine.setFoleyClicks(true);
        setClicksOn(true);
        remember("clicksOn", true);
      }
    },
    [clicksOn],
  );

  const toggleClicks = useCallback(() => {
    engine.setFoleyClicks(!clicksOn);
    setClicksOn(!clicksOn);
    remember("clicksOn", !clicksOn);
  }, [clicksOn]);

  const chooseMusicVolume = useCallback((percent: number) => {
    engine.setMusicVolume(percent / 100);
    setMusicVolume(percent);
    remember("musicVolume", percent);
  }, []);

  const chooseClickVolume = useCallback((percent: number) => {
    engine.setClickVolume(percent / 100);
    setClickVolume(percent);
    remember("clickVolume", percent);
  }, []);

  return {
    choices: { soundPreset, clickPreset, clicksOn, musicVolume, clickVolume },
    apply,
    chooseSound,
    chooseClick,
    toggleClicks,
    chooseMusicVolume,
    chooseClickVolume,
  };
}
