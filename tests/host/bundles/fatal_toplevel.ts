import { registerEmptyApp } from "./harness";

registerEmptyApp();
throw new Error("thrown from the top level");
