import { AppRegistry } from "varnelo-host";

AppRegistry.registerComponent("somethingElse", () => () => null);
