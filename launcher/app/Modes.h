// The command-line modes that answer and exit before any child exists.
// Start-up calls them when the first argument names them; each one exits.
#pragma once

#include <vector>

#include "launcher/core/Fixed.h"
#include "launcher/desktop/HotKeys.h"

namespace launcher {

// "--login on|off|status": manages the bundle's launch agents.
[[noreturn]] void loginMode(const Fixed& fixed);
// "--hotkey-plan <front bundle id>": one line per declared hot key.
[[noreturn]] void hotKeyPlanMode(const Fixed& fixed, const std::vector<HotKey>& declaredHotKeys);
// "--badge-plan '<json>'": where a badge would be drawn.
[[noreturn]] void badgePlanMode(const Fixed& fixed);

}  // namespace launcher
