// SPDX-License-Identifier: GPL-3.0-or-later
// The script half of Varnelo's host: what bundle authors program against.
import { createElement, type ComponentType } from "react";
import { installReceiver } from "./native";
import { renderRoot, viewConfigFor } from "./renderer";

export { setNativeProps } from "./renderer";

export { NativeEventEmitter, NativeModules } from "./modules";
export type { EmitterSubscription, NativeModule } from "./modules";

const applications = new Map<string, () => ComponentType<any>>();

installReceiver({
  runApplication(appKey, { rootTag, initialProps }) {
    const getComponent = applications.get(appKey);
    if (!getComponent) {
      const known = [...applications.keys()].map((k) => `"${k}"`).join(", ") || "none";
      throw new Error(`AppRegistry: no application is registered as "${appKey}" (registered: ${known})`);
    }
    renderRoot(createElement(getComponent(), initialProps), rootTag);
  },
});

export const AppRegistry = {
  // Registers the root component of an application; the native side runs
  // the one registered under its module name.
  registerComponent(appKey: string, getComponent: () => ComponentType<any>): string {
    applications.set(appKey, getComponent);
    return appKey;
  },
  getAppKeys(): string[] {
    return [...applications.keys()];
  },
};

// A host component type for React elements: `<Name {...props} />`. Function
// props named like the component's declared events become its handlers.
export function requireNativeComponent<P extends object>(componentName: string): ComponentType<P> {
  viewConfigFor(componentName);
  return componentName as unknown as ComponentType<P>;
}
