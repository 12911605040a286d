// The command-line modes that answer and exit before any child exists.
// Start-up calls them when the first argument names them; each one exits.
#pragma once

namespace launcher {

// "--login on|off|status": manages the bundle's launch agents.
[[noreturn]] void loginMode();
// "--hotkey-plan <front bundle id>": one line per declared hot key.
[[noreturn]] void hotKeyPlanMode();
// "--badge-plan '<json>'": where a badge would be drawn.
[[noreturn]] void badgePlanMode();

}  // namespace launcher
