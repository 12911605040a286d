// Supervision: what happens when the child ends, restarting the whole
// application, the reopen handshake, and following the process that started
// the launcher (the root).
//
// Every decision is a cell of the child's state table (ChildLife.h): the
// signal sources, the quit relay, the root watch and the child's end hand it
// their event (`supervise`), and these functions carry the cell's action out.
//
// The child's end is handled in two stages. Stage 1 logs a "child-exit"
// record; stage 2, on the main queue, replaces the child or ends the
// launcher, as the table says for the way it ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "launcher/core/ChildLife.h"

namespace launcher {

struct Child;

// Installs the two-stage termination handler on `child`.
void watch(Child& child);

// Starts the current `child` (and its output reader); on failure `error`
// holds the description.
bool startTheChild(std::string* error);

// Moves the child's state by `event` and carries the action out, for the
// events whose actions need nothing more than the event (the signals, a
// confirmed quit, the reopen handshake).
void supervise(ChildEvent event);

// Restarts the whole application and exits: through the service manager
// when the launcher runs as the systemd user unit "<identity>.service"
// (exit 75), otherwise by starting its own executable again, detached, with
// the same arguments and environment (exit with that start's status).
[[noreturn]] void restart();
// The systemd unit named after `identity` that /proc/self/cgroup text puts
// this process in, when it is a user-manager unit.
std::optional<std::string> serviceUnitOf(const std::string& cgroup, const std::string& identity);

// Reopen handshake.
void askTheChildToReopen();
void menuAskedHandler();    // user signal 1 to the launcher
void reopenHeardHandler();  // REOPEN_READY_SIGNAL from the child

// Root watch.
void watchTheRoot(pid_t pid);
void rootGone(pid_t pid);
void waitForTheNextRoot(pid_t lost);
void leaveWithTheParent(pid_t parent);

}  // namespace launcher
