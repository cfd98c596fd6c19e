// SPDX-License-Identifier: GPL-3.0-or-later
import { AppRegistry, requireNativeComponent } from "varnelo-host";

const Box = requireNativeComponent<{ children?: React.ReactNode }>("TestBoxView");

AppRegistry.registerComponent("varnelo", () => () => <Box>loose text</Box>);
