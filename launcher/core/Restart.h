// Restarting the whole application: what a child's exit status 75, or its
// crash after CRASH_LOOP_SECONDS, asks for.
#pragma once

#include <optional>
#include <string>

#include "launcher/core/Fixed.h"

namespace launcher {

// Restarts the whole application and exits: through the service manager
// when the launcher runs as the systemd user unit "<identity>.service"
// (exit 75), otherwise by starting its own executable again, detached, with
// the same arguments and environment (exit with that start's status).
[[noreturn]] void restart(const Fixed& fixed);

// The systemd unit named after `identity` that /proc/self/cgroup text puts
// this process in, when it is a user-manager unit.
std::optional<std::string> serviceUnitOf(const std::string& cgroup, const std::string& identity);

}  // namespace launcher
