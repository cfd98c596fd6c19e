// SPDX-License-Identifier: GPL-3.0-or-later
// NativeModules and NativeEventEmitter: the script's view of native modules.
import { installReceiver, nativeHost } from "./native";

export type NativeModule = { readonly __moduleName?: string } & Record<string, any>;

// One object per registered module, with its commands as functions. A module
// is made (natively) the first time the script reads it.
export const NativeModules: Record<string, NativeModule> = (() => {
  const modules: Record<string, NativeModule> = {};
  const host = globalThis.__varneloHost;
  if (!host) return modules;
  for (const name of host.moduleNames()) {
    let cached: NativeModule | undefined;
    Object.defineProperty(modules, name, {
      enumerable: true,
      get() {
        if (cached === undefined) cached = nativeHost().getModule(name) as NativeModule;
        return cached;
      },
    });
  }
  return modules;
})();

type Listener = (body: any) => void;
interface Entry {
  listener: Listener;
  removed: boolean;
}

// module name -> event name -> listeners in the order they were added
const listeners = new Map<string, Map<string, Entry[]>>();

installReceiver({
  emitModuleEvent(moduleName, eventName, body) {
    const entries = listeners.get(moduleName)?.get(eventName);
    if (!entries) return;
    // The usual case, one listener, without a copy of the list: an event
    // comes twenty to forty times a second while one types.
    if (entries.length === 1) {
      entries[0].listener(body);
      return;
    }
    // A listener removed by an earlier one in this round is not called.
    for (const entry of entries.slice()) {
      if (!entry.removed) entry.listener(body);
    }
  },
});

export interface EmitterSubscription {
  remove(): void;
}

export class NativeEventEmitter {
  private readonly module: NativeModule;
  private readonly moduleName: string;

  constructor(module: NativeModule) {
    if (!module || typeof module.__moduleName !== "string") {
      throw new Error("NativeEventEmitter needs a native module");
    }
    this.module = module;
    this.moduleName = module.__moduleName;
  }

  // Every listener counts once in the module's native listener count: the
  // first one added starts the module's observing, the last one removed
  // stops it.
  addListener(eventName: string, listener: Listener): EmitterSubscription {
    if (typeof listener !== "function") throw new TypeError("addListener: the listener must be a function");
    let byEvent = listeners.get(this.moduleName);
    if (!byEvent) listeners.set(this.moduleName, (byEvent = new Map()));
    let entries = byEvent.get(eventName);
    if (!entries) byEvent.set(eventName, (entries = []));
    const entry: Entry = { listener, removed: false };
    entries.push(entry);
    this.module.addListener(eventName);
    const list = entries;
    return {
      remove: () => {
        if (entry.removed) return;
        entry.removed = true;
        const i = list.indexOf(entry);
        if (i >= 0) list.splice(i, 1);
        this.module.removeListeners(1);
      },
    };
  }

  // Removes every listener of `eventName` that was added through emitters of
  // this module.
  removeAllListeners(eventName: string): void {
    const entries = listeners.get(this.moduleName)?.get(eventName);
    if (!entries || entries.length === 0) return;
    const count = entries.length;
    for (const e of entries) e.removed = true;
    entries.length = 0;
    this.module.removeListeners(count);
  }

  listenerCount(eventName: string): number {
    return listeners.get(this.moduleName)?.get(eventName)?.length ?? 0;
  }
}
