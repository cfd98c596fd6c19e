// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tray/menu_properties.h"

#include "platform/tray/tray.h"

namespace varnelo::platform::tray {

std::string escapeLabel(std::string_view title) {
    std::string label;
    label.reserve(title.size());
    for (char c : title) {
        label += c;
        if (c == '_') label += '_';
    }
    return label;
}

std::vector<std::vector<std::string>> shortcutFor(const std::optional<std::string>& key,
                                                  std::uint64_t modifierMask) {
    if (!key || key->empty()) return {};
    std::string keyName = *key;
    bool impliedShift = false;
    // Only a lone ASCII capital is folded: "Q" with command gives Control, Shift, q, while "F5"
    // passes unchanged.
    if (keyName.size() == 1 && keyName[0] >= 'A' && keyName[0] <= 'Z') {
        keyName[0] = static_cast<char>(keyName[0] - 'A' + 'a');
        impliedShift = true;
    }
    // Qt's order for a chord on Linux: Control, Alt, Shift, Super.
    std::vector<std::string> chord;
    if (modifierMask & modifier::command) chord.emplace_back("Control");
    if (modifierMask & modifier::option) chord.emplace_back("Alt");
    // Shift is named once even when both the mask and the capital ask for it.
    if ((modifierMask & modifier::shift) || impliedShift) chord.emplace_back("Shift");
    if (modifierMask & modifier::control) chord.emplace_back("Super");
    chord.push_back(std::move(keyName));
    return {std::move(chord)};
}

}  // namespace varnelo::platform::tray
