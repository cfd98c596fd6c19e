import { AppRegistry } from "varnelo-host";
import { App } from "./App";

AppRegistry.registerComponent("varnelo", () => App);
