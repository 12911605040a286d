// Supervision: what happens when the child ends, restarting the whole
// application, the reopen handshake, and following the process that started
// the launcher (the root).
//
// The child's end is handled in two stages. Stage 1 logs a "child-exit"
// record; stage 2, on the main queue, either replaces the child (hang-up to
// the launcher, or the child ended by hang-up) or ends the launcher:
//
//   quitting                              kill what is left, exit 0
//   terminating (termination signal)      exit with the child's status,
//                                         128 + signal; never a restart
//   killed by a signal, not hosted, lived at least CRASH_LOOP_SECONDS
//                                         restart()
//   killed by a signal otherwise          exit 128 + signal
//   exited 75                             restart()
//   exited otherwise                      exit with its status
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace launcher {

struct Child;

// Installs the two-stage termination handler on `child`.
void watch(Child& child);

// Starts the current `child` (and its output reader); on failure `error`
// holds the description.
bool startTheChild(std::string* error);

// How the launcher ends once the child ended and no replacement follows.
struct ChildEnd {
  bool quitting = false;
  bool terminating = false;
  bool hosted = false;
  int signal = 0;      // non-zero when the child was killed by a signal
  int64_t status = 0;  // its exit status otherwise
  double lived = 0;    // seconds since it started
};
struct EndVerdict {
  bool restart = false;
  int status = 0;  // the exit status when not restarting
};
EndVerdict endVerdict(const ChildEnd& end);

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
void reopenHeardHandler();  // user signal 2 from the child

// Root watch.
void watchTheRoot(pid_t pid);
void rootGone(pid_t pid);
void waitForTheNextRoot(pid_t lost);
void leaveWithTheParent(pid_t parent);

}  // namespace launcher
