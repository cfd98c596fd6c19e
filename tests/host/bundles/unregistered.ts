// SPDX-License-Identifier: GPL-3.0-or-later
import { AppRegistry } from "varnelo-host";

AppRegistry.registerComponent("somethingElse", () => () => null);
