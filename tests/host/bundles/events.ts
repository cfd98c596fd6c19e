// SPDX-License-Identifier: GPL-3.0-or-later
import { NativeEventEmitter, NativeModules } from "varnelo-host";
import { registerEmptyApp, report, run, waitFor } from "./harness";

registerEmptyApp();
const E = NativeModules.TestEmitter;
const emitter = new NativeEventEmitter(E);

run(async () => {
  E.emitTicks(2); // nobody listens: dropped with a warning each
  report("before", await E.notices());

  const first: unknown[] = [];
  const second: number[] = [];
  const sub1 = emitter.addListener("onTick", (body) => first.push(body));
  const sub2 = emitter.addListener("onTick", (body: { i: number }) => second.push(body.i));
  report("afterAdd", await E.notices());

  E.emitTicks(5);
  await waitFor(() => first.length === 5 && second.length === 5);
  report("first", first);
  report("second", second);

  sub1.remove();
  sub1.remove(); // a second remove changes nothing
  report("afterOneRemoved", await E.notices());
  sub2.remove();
  report("afterAllRemoved", await E.notices());
  E.removeListeners(1); // one more removal at 0
  report("afterExtraRemoval", await E.notices());

  E.emitUndeclared();
  E.emitTicks(1); // dropped again
  report("afterDropped", await E.notices());

  // Listening at teardown: the host tells the module when it goes.
  emitter.addListener("onTick", () => {});
  report("listeningAtExit", await E.notices());
});
