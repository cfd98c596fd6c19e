// SPDX-License-Identifier: GPL-3.0-or-later
// The React renderer behind requireNativeComponent and AppRegistry. It keeps
// a shadow of the native tree and sends one batch of view operations per
// React commit, laid out as the host's protocol says (nativeHost().protocol):
// create (props: the initial ones), update (changed props, removed names),
// insert (index: final position), remove, delete (release). Within a batch:
// creations and updates, then every removal, then the insertions of each
// parent in ascending index order, then deletions.
import { type ReactNode } from "react";
import Reconciler from "react-reconciler";
import {
  ConcurrentRoot,
  DefaultEventPriority,
  DiscreteEventPriority,
  NoEventPriority,
} from "react-reconciler/constants";
import { diffChildren } from "./child_diff";
import { noOpHostConfig } from "./host_config_noops";
import {
  installReceiver,
  nativeHost,
  type OperationName,
  type Protocol,
  type ViewConfig,
} from "./native";

let protocolOfHost: Protocol | undefined;

function protocol(): Protocol {
  if (!protocolOfHost) protocolOfHost = nativeHost().protocol;
  return protocolOfHost;
}

// One view operation: its code, then the given fields in the host's order.
function operation(name: OperationName, fields: Record<string, unknown>): unknown[] {
  const layout = protocol().operations[name];
  return [layout.code, ...layout.fields.map((field) => fields[field])];
}

interface Parent {
  tag: number;
  children: Instance[];
}

interface Instance extends Parent {
  type: string;
  props: Record<string, unknown>;
  nativeProps: Record<string, unknown>;
  created: boolean;
  config: ViewConfig;
}

type Container = Parent;

const viewConfigs = new Map<string, ViewConfig>();
const instancesByTag = new Map<number, Instance>();
let nextTag = 2; // 1 is the root view

export function viewConfigFor(componentName: string): ViewConfig {
  let config = viewConfigs.get(componentName);
  if (!config) {
    const answer = nativeHost().viewConfig(componentName);
    if (!answer) throw new Error(`requireNativeComponent: "${componentName}" is not a registered component`);
    config = answer;
    viewConfigs.set(componentName, config);
  }
  return config;
}

// React's own props (children, and ref, which React 19 passes along with
// the others) are never the component's.
function isReactProp(key: string): boolean {
  return key === "children" || key === "ref";
}

// Function props named like declared events become `true` ("a handler is
// present"); other functions, null and undefined are no value at all.
function nativePropsOf(props: Record<string, unknown>, config: ViewConfig): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(props)) {
    if (isReactProp(key)) continue;
    const value = props[key];
    if (typeof value === "function") {
      if (config.directEvents.includes(key)) out[key] = true;
      continue;
    }
    if (value === null || value === undefined) continue;
    out[key] = value;
  }
  return out;
}

function sameValue(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a === "object" && typeof b === "object" && a !== null && b !== null) {
    return JSON.stringify(a) === JSON.stringify(b);
  }
  return false;
}

// ---- the pending batch of the current commit ----

let creates: unknown[][] = [];
let updates: unknown[][] = [];
let touched = new Map<Parent, Instance[]>(); // parent -> its children before this commit
let deleted: Instance[] = [];

function touch(parent: Parent): void {
  if (!touched.has(parent)) touched.set(parent, parent.children.slice());
}

function isLive(parent: Parent): boolean {
  return !("created" in parent) || (parent as Instance).created;
}

// A new instance reaches the native side when it is first placed in the
// live tree, together with its subtree (built during rendering).
function materialize(instance: Instance): void {
  if (instance.created) return;
  instance.created = true;
  creates.push(
    operation("create", { tag: instance.tag, componentName: instance.type, props: instance.nativeProps }),
  );
  if (instance.children.length > 0) {
    if (!touched.has(instance)) touched.set(instance, []);
    for (const child of instance.children) materialize(child);
  }
}

function detach(parent: Parent, child: Instance): void {
  const i = parent.children.indexOf(child);
  if (i >= 0) parent.children.splice(i, 1);
}

function place(parent: Parent, child: Instance, before: Instance | null): void {
  touch(parent);
  detach(parent, child);
  const at = before ? parent.children.indexOf(before) : -1;
  if (at >= 0) parent.children.splice(at, 0, child);
  else parent.children.push(child);
  if (isLive(parent)) materialize(child);
}

function removeFrom(parent: Parent, child: Instance): void {
  touch(parent);
  detach(parent, child);
  deleted.push(child);
}

function collectDeletes(instance: Instance, out: unknown[][]): void {
  if (instance.created) out.push(operation("delete", { tag: instance.tag }));
  instancesByTag.delete(instance.tag);
  for (const child of instance.children) collectDeletes(child, out);
}

function flushBatch(): void {
  const removes: unknown[][] = [];
  const inserts: unknown[][] = [];
  for (const [parent, before] of touched) {
    if (!isLive(parent)) continue;
    const changes = diffChildren(before, parent.children);
    for (const child of changes.removes) {
      removes.push(operation("remove", { parentTag: parent.tag, childTag: child.tag }));
    }
    for (const { child, index } of changes.inserts) {
      inserts.push(operation("insert", { parentTag: parent.tag, childTag: child.tag, index }));
    }
  }
  const deletes: unknown[][] = [];
  for (const instance of deleted) collectDeletes(instance, deletes);
  const batch = [...creates, ...updates, ...removes, ...inserts, ...deletes];
  creates = [];
  updates = [];
  touched = new Map();
  deleted = [];
  if (batch.length > 0) nativeHost().applyBatch(batch);
}

// Sets properties of a mounted native component without a render, for a
// property that changes many times a second: rendering the component for
// each change costs the script far more than the change itself. As in React
// Native, a value set here holds until a render gives that property a new
// value: renders are compared with what was rendered before, not with what
// was set here. A null or undefined value takes the property away.
export function setNativeProps(instance: unknown, props: Record<string, unknown>): void {
  const target = instance as Instance | null;
  if (target === null || typeof target !== "object" || instancesByTag.get(target.tag) !== target) {
    throw new TypeError("setNativeProps: not a mounted native component");
  }
  if (props === null || typeof props !== "object") {
    throw new TypeError("setNativeProps: the properties must be an object");
  }
  const changed = nativePropsOf(props, target.config);
  const removed = Object.keys(props).filter((key) => !isReactProp(key) && props[key] == null);
  if (!target.created) {
    // Not on the native side yet: the values go with its creation.
    for (const key of removed) delete target.nativeProps[key];
    Object.assign(target.nativeProps, changed);
    return;
  }
  if (Object.keys(changed).length === 0 && removed.length === 0) return;
  nativeHost().applyBatch([
    operation("update", { tag: target.tag, changedProps: changed, removedNames: removed }),
  ]);
}

// ---- host config ----

let currentUpdatePriority: number = NoEventPriority;

const hostConfig = {
  ...noOpHostConfig,
  rendererPackageName: "varnelo-host",
  rendererVersion: "0.1.0",
  supportsMutation: true,
  supportsPersistence: false,
  supportsHydration: false,
  supportsMicrotasks: true,
  isPrimaryRenderer: true,
  warnsIfNotActing: false,
  noTimeout: -1,
  scheduleTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
  cancelTimeout: (id: number) => clearTimeout(id),
  scheduleMicrotask: (fn: () => void) => queueMicrotask(fn),

  createInstance(type: string, props: Record<string, unknown>): Instance {
    const config = viewConfigFor(type);
    const instance: Instance = {
      tag: nextTag++,
      type,
      props,
      nativeProps: nativePropsOf(props, config),
      children: [],
      created: false,
      config,
    };
    instancesByTag.set(instance.tag, instance);
    return instance;
  },
  createTextInstance(text: string): never {
    throw new Error(`The text "${text}" cannot be shown: native components here take no text children`);
  },
  appendInitialChild(parent: Instance, child: Instance) {
    parent.children.push(child);
  },
  getRootHostContext: () => ({}),
  getChildHostContext: (parentContext: object) => parentContext,
  getPublicInstance: (instance: Instance) => instance,
  resetAfterCommit: () => flushBatch(),

  appendChild: (parent: Instance, child: Instance) => place(parent, child, null),
  appendChildToContainer: (container: Container, child: Instance) => place(container, child, null),
  insertBefore: (parent: Instance, child: Instance, before: Instance) => place(parent, child, before),
  insertInContainerBefore: (container: Container, child: Instance, before: Instance) =>
    place(container, child, before),
  removeChild: (parent: Instance, child: Instance) => removeFrom(parent, child),
  removeChildFromContainer: (container: Container, child: Instance) => removeFrom(container, child),
  clearContainer(container: Container) {
    for (const child of container.children.slice()) removeFrom(container, child);
  },

  commitUpdate(
    instance: Instance,
    _type: string,
    _oldProps: Record<string, unknown>,
    newProps: Record<string, unknown>,
  ) {
    instance.props = newProps;
    const next = nativePropsOf(newProps, instance.config);
    const changed: Record<string, unknown> = {};
    const removed: string[] = [];
    let any = false;
    for (const key of Object.keys(next)) {
      if (!(key in instance.nativeProps) || !sameValue(instance.nativeProps[key], next[key])) {
        changed[key] = next[key];
        any = true;
      }
    }
    for (const key of Object.keys(instance.nativeProps)) {
      if (!(key in next)) {
        removed.push(key);
        any = true;
      }
    }
    instance.nativeProps = next;
    if (any && instance.created) {
      updates.push(operation("update", { tag: instance.tag, changedProps: changed, removedNames: removed }));
    }
  },

  setCurrentUpdatePriority(priority: number) {
    currentUpdatePriority = priority;
  },
  getCurrentUpdatePriority: () => currentUpdatePriority,
  resolveUpdatePriority: () =>
    currentUpdatePriority !== NoEventPriority ? currentUpdatePriority : DefaultEventPriority,
};

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const reconciler = Reconciler(hostConfig as any);

function reportFatal(where: string) {
  return (error: unknown) => nativeHost().reportFatal(error, where);
}

installReceiver({
  dispatchViewEvent(tag, topName, body) {
    const instance = instancesByTag.get(tag);
    if (!instance) return;
    const { delivered, handler: handlerPrefix } = protocol().eventPrefixes;
    const handlerName = handlerPrefix + topName.slice(delivered.length);
    const handler = instance.props[handlerName];
    if (typeof handler !== "function") return;
    const event = { nativeEvent: body ?? {}, target: tag, type: handlerName };
    reconciler.discreteUpdates(
      () => (handler as (e: unknown) => void)(event),
      undefined,
      undefined,
      undefined,
      undefined,
    );
  },
});

// Renders `element` into the native root view with `rootTag`, synchronously,
// so that the first batch leaves at once.
export function renderRoot(element: ReactNode, rootTag: number): void {
  const container: Container = { tag: rootTag, children: [] };
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  const createContainer = reconciler.createContainer as any;
  const root = createContainer(
    container,
    ConcurrentRoot,
    null,
    false,
    null,
    "",
    reportFatal("rendering"),
    (error: unknown) => console.error("a rendering error was caught by an error boundary:", error),
    (error: unknown) => console.warn("a rendering error was recovered from:", error),
    () => {},
  );
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  (reconciler as any).updateContainerSync(element, root, null, null);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  (reconciler as any).flushSyncWork();
}
