// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What Varnelo's key service (varnelo-keys, in service/keys) says to a
// client over its Unix stream socket, written once for both ends. Every byte
// is a count of key presses, and nothing passes from client to service:
//   - a client whose user does not own the seat's active session gets one
//     line of text, starting kRefusedPrefix, and is hung up on;
//   - a client that is served gets kServedByte, then kPressByte for each
//     press of a key that types (a held key's repeats too);
//   - while another user's session is active, it gets nothing.

#include <string_view>

namespace varnelo::platform::keyservice {

// Where the system's service listens (its systemd socket unit).
inline constexpr std::string_view kDefaultSocketPath = "/run/varnelo/keys.sock";
// The environment variable that names another socket (tests).
inline constexpr const char* kSocketVariable = "VARNELO_KEYS_SOCKET";

// The first byte to a client that is served: no presses yet.
inline constexpr unsigned char kServedByte = 0;
// One key press.
inline constexpr unsigned char kPressByte = 1;
// How a refusal begins; it never begins with kServedByte.
inline constexpr std::string_view kRefusedPrefix = "varnelo-keys: refused: ";

}  // namespace varnelo::platform::keyservice
