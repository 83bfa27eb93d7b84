// Global shortcuts through the desktop portal: binding and forwarding activations as actions.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "engine.hpp"

namespace qw {

struct ShortcutSpec {
    std::string_view id;
    std::string_view preferred_trigger;  // the portal's trigger notation
    std::string_view description_key;    // interface text of its description
    Action action;                       // queued on activation
};

inline const std::array<ShortcutSpec, 3> SHORTCUT_SPECS{{
    {"translate-selection", "CTRL+ALT+e", "hotkey.selection", action::Selection{}},
    {"translate-input", "CTRL+ALT+i", "hotkey.input", action::Input{}},
    {"ocr-translate", "CTRL+ALT+o", "hotkey.ocr", action::Ocr{}},
}};

// The trigger as stored: white space trimmed at both ends, then every leading comma and
// blank dropped (the portal's descriptions may start with a separator).
std::string bound_trigger_text(std::string_view trigger_description);

// Binds the shortcuts and forwards activations for as long as the portal delivers them.
// Succeeds only when the bus connection ends. The bus is driven by a thread of its own, so
// the runtime is never blocked, however long the portal takes.
Task<Status> run_global_shortcuts(CommandSender tx);

}  // namespace qw
