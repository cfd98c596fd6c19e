import { registerEmptyApp } from "./harness";

registerEmptyApp();
setTimeout(() => {
  throw new Error("thrown from a timer");
}, 1);
