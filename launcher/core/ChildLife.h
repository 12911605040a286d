// The child's life as one state machine: what the launcher wants of its
// child, and where the reopen handshake stands. Every decision about the
// child (replace it, restart the application, exit with which status, may a
// message be written to it now, is a reopen request sent or owed) is a cell
// of the two tables in ChildLife.cpp, state x event -> next state + action,
// looked up by `transition`. Whoever sees an event (a signal source, the
// child's end, the quit relay, the root watch) hands it to the supervisor,
// which looks the cell up and carries the action out.
//
// The state has two parts that never influence each other: the phase (what
// the launcher wants) and the reopen handshake (whether the current child
// listens for reopen requests). Each event belongs to one part, except
// `started`, which moves both.
//
// Facts that are not the launcher's wishes are not part of the state: whether
// the child process runs (its own object knows), whether the input pipe
// exists, whether the child catches user signal 1 (read from /proc when a
// reopen is asked; the event says which).
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/Clock.h"
#include "base/Loop.h"
#include "launcher/core/Child.h"

namespace launcher {

// The protocol's signals and the crash-loop limit.
inline constexpr int SHELL_SWAP_SIGNAL = SIGHUP;     // to the launcher, or ending the child: replace it
inline constexpr int REOPEN_READY_SIGNAL = SIGUSR2;  // from the child: it listens for reopen requests
inline constexpr double CRASH_LOOP_SECONDS = 10;     // a younger child killed by a signal is not restarted

enum class ChildPhase : uint8_t {
  // The child is kept; how it ends decides what follows (replaced, the
  // application restarted, or the launcher ends with its status).
  supervised,
  // A hang-up asked for a new child: the current one was told to terminate,
  // and whatever way it ends, a replacement follows. Nothing is written to
  // the old child meanwhile; URL deliveries wait for the new one.
  replacing,
  // The launcher was told to terminate: the child's end ends the launcher
  // with the child's status, never restarting or replacing it.
  terminating,
  // The same, told while a replacement was under way: no replacement
  // follows, and writes stay held as they were.
  terminatingWhileReplacing,
  // A quit was confirmed, or the parent went away: the child's end ends the
  // launcher with 0, after killing whatever of its descendants is left.
  quitting,
};

enum class ReopenState : uint8_t {
  deaf,       // the current child has not announced that it listens
  owed,       // a reopen request waits until it does
  listening,  // it sent REOPEN_READY_SIGNAL: requests go straight to it
};

struct ChildState {
  ChildPhase phase = ChildPhase::supervised;
  ReopenState reopen = ReopenState::deaf;
  bool operator==(const ChildState&) const = default;
};

enum class ChildEvent : uint8_t {
  started,            // a child started (the first or a replacement)
  hangUp,             // the launcher got the hang-up signal while the child runs
  terminationSignal,  // the launcher got the termination signal
  quitConfirmed,      // a quit was confirmed while the child runs
  rootLost,           // the process that started the launcher ended
  parentGone,         // the launcher follows its parent out
  // How the child ended (main queue, after its "child-exit" record):
  endedByHangUp,    // killed by SHELL_SWAP_SIGNAL
  crashed,          // killed by another signal, young or hosted
  crashedLate,      // killed by another signal after CRASH_LOOP_SECONDS, not hosted
  exitedToRestart,  // exit status 75
  exited,           // any other exit status
  // The reopen handshake, while the child runs:
  reopenAsked,          // of a child without a handler for user signal 1
  reopenAskedCatching,  // of a child that has one
  reopenReady,          // the child sent REOPEN_READY_SIGNAL
};
inline constexpr int kChildEventCount = int(ChildEvent::reopenReady) + 1;

enum class ChildAction : uint8_t {
  none,
  terminateTheChild,        // the termination signal to the child
  quit,                     // the termination signal to the child's descendants and the child
  leaveWithTheParent,       // end the child (or the launcher at once) and leave
  waitForTheNextRoot,       // or leave with the parent when no wait is possible
  replace,                  // start a new child
  restart,                  // restart the whole application
  exitWithTheChildsStatus,  // exit with its status, or 128 + its signal
  exitQuitting,             // kill what is left of the child's family, exit 0
  sendReopen,               // user signal 1 to the child
  oweReopen,                // remember the request, log "reopen-waiting"
  resumeReopen,             // user signal 1 to the child, log "reopen-resumed"
};

struct ChildTransition {
  ChildState next;
  ChildAction action = ChildAction::none;
  bool operator==(const ChildTransition&) const = default;
};

// The cell of the tables for `state` and `event`.
ChildTransition transition(ChildState state, ChildEvent event);

// The writer rule's part that is the launcher's own: no replacement is under
// way. (The rest: the input pipe exists and the child runs.) URL deliveries
// are held when it does not hold.
bool mayWriteToTheChild(ChildPhase phase);
// Whether a lost root may still be waited for (the wait ends once the
// launcher terminates or quits).
bool mayWaitForARoot(ChildPhase phase);

// How the child ended, as the tables read it.
struct ChildEnd {
  int signal = 0;      // non-zero when the child was killed by a signal
  int64_t status = 0;  // its exit status otherwise
  double lived = 0;    // seconds since it started
  bool hosted = false; // `hostedByItsParent`
};
ChildEvent endEventOf(const ChildEnd& end);
// The launcher's exit status for an end that is not a replacement or a
// restart: 0 when quitting, 128 + the signal, or the exit status.
int exitStatusOf(const ChildEnd& end, ChildAction action);

// The end of the child as a verdict (for the "child-exit" handling and its
// tests): replace, restart, or exit with `status`.
struct EndVerdict {
  bool replace = false;
  bool restart = false;
  int status = 0;
};
EndVerdict endVerdict(ChildPhase phase, const ChildEnd& end);

// A URL delivery held while no child can take it; replayed to a
// replacement child.
struct HeldDelivery {
  std::string url;
  std::string source;
  base::TimePoint received;
};

// The child's life: the child, its input pipe, its state, and what belongs
// to the current child only. One per launcher, owned by the application and
// changed on the main queue only; a replacement child gets a new `child` and
// `input` together.
struct ChildLife {
  std::unique_ptr<Child> child;
  base::Fd input;  // write end of the child's standard input; invalid: none
  ChildState state;
  double childStartedAt = 0;  // base::monotonicSeconds() when the current child started
  std::vector<HeldDelivery> waiting;
  std::vector<pid_t> quitTargets;  // the child's descendants ended with it on a quit
  // The pid of the running child (0 when none), for the interrupt forwarder,
  // which runs on its own thread and must not touch `child`.
  std::atomic<pid_t> runningChildPid{0};

  bool running() const { return child && child->running(); }
  pid_t pid() const { return child ? child->pid() : 0; }
};

std::string_view nameOf(ChildPhase phase);
std::string_view nameOf(ReopenState state);
std::string_view nameOf(ChildEvent event);
std::string_view nameOf(ChildAction action);

}  // namespace launcher
