// SPDX-License-Identifier: GPL-3.0-or-later
import { finish, registerEmptyApp } from "./harness";

registerEmptyApp();
Promise.reject(new Error("nobody catches this"));
setTimeout(finish, 20);
