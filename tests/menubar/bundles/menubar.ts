// SPDX-License-Identifier: GPL-3.0-or-later
// The three menu components as a bundle sees them.
import type { ReactNode } from "react";
import { requireNativeComponent } from "varnelo-host";

export type MenubarExtraProps = { icon?: string; title?: string; children?: ReactNode };
export type MenuItemProps = {
  title?: string;
  icon?: string;
  keyEquivalent?: string;
  keyEquivalentModifierMask?: string | number;
  controlState?: string | number;
  onItemPress?: () => void;
  children?: ReactNode;
};

export const MenubarExtra = requireNativeComponent<MenubarExtraProps>("MenubarExtraView");
export const MenuItem = requireNativeComponent<MenuItemProps>("MenuBarExtraItemView");
export const MenuSeparator = requireNativeComponent<Record<string, never>>("MenuBarExtraSeparatorView");
