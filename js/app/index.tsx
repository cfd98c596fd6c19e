// SPDX-License-Identifier: GPL-3.0-or-later
import { AppRegistry } from "varnelo-host";
import { App } from "./App";

AppRegistry.registerComponent("varnelo", () => App);
