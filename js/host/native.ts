// SPDX-License-Identifier: GPL-3.0-or-later
// The native host's entry points, installed as a global before any bundle
// runs (see host/script_globals.cpp). Nothing else in the bundle touches them.

export type JSONValue =
  | null
  | boolean
  | number
  | string
  | JSONValue[]
  | { [key: string]: JSONValue };

export interface ViewConfig {
  directEvents: string[];
  props: string[];
}

// The protocol of view batches and component events, as the host states it
// (host/detail/script_protocol.h) and hands it over at start: an operation
// is [code, ...fields] with the fields in the listed order.
export type OperationName = "create" | "update" | "insert" | "remove" | "delete";

export interface OperationLayout {
  code: number;
  fields: string[];
}

export interface Protocol {
  operations: Record<OperationName, OperationLayout>;
  // Events arrive as "<delivered>Name" for the prop "<handler>Name".
  eventPrefixes: { delivered: string; handler: string };
}

export interface Receiver {
  runApplication(appKey: string, params: { rootTag: number; initialProps: Record<string, unknown> }): void;
  emitModuleEvent(moduleName: string, eventName: string, body: Record<string, unknown>): void;
  dispatchViewEvent(tag: number, topName: string, body?: Record<string, unknown>): void;
}

export interface NativeHost {
  protocol: Protocol;
  moduleNames(): string[];
  getModule(name: string): Record<string, (...args: never[]) => unknown> | undefined;
  viewConfig(componentName: string): ViewConfig | undefined;
  applyBatch(operations: unknown[][]): void;
  setReceiver(receiver: Receiver): void;
  reportFatal(error: unknown, where: string): void;
}

declare global {
  // eslint-disable-next-line no-var
  var __varneloHost: NativeHost | undefined;
}

export function nativeHost(): NativeHost {
  const host = globalThis.__varneloHost;
  if (!host) throw new Error("this bundle runs outside Varnelo's script host");
  return host;
}

// The receiver is shared by AppRegistry, the event emitters and the
// renderer; each part fills in its own method.
const receiver: Receiver = {
  runApplication() {
    throw new Error("no application has been registered");
  },
  emitModuleEvent() {},
  dispatchViewEvent() {},
};
let installed = false;

export function installReceiver(part: Partial<Receiver>): void {
  Object.assign(receiver, part);
  if (!installed && globalThis.__varneloHost) {
    globalThis.__varneloHost.setReceiver(receiver);
    installed = true;
  }
}
