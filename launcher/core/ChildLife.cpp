/*
 * Decides what the launcher does when something happens to its child, as plain functions over
 * constant tables. The caller passes the current state and an event to transition, stores the
 * state it returns and carries out the action; nothing is remembered or done here. The end of a
 * child takes three steps: endEventOf classifies it, the phase table picks the action, and
 * exitStatusOf works out the status when the launcher is to exit. Phase and reopen state advance
 * independently, and "started" is the one event that moves through both tables.
 */
#include "launcher/core/ChildLife.h"

namespace launcher {

namespace {

using A = ChildAction;
using E = ChildEvent;
using P = ChildPhase;
using R = ReopenState;

// The sizes come from the last enumerator of each enum, so a new value belongs before that one or
// these lines must change, and the tables need a matching row or column.
constexpr int kPhaseCount = int(P::quitting) + 1;
constexpr int kReopenCount = int(R::listening) + 1;
constexpr int kPhaseEventCount = int(E::exited) + 1;  // the events before the reopen handshake's

// One table entry: the phase to move to and what to do on the way.
struct PhaseCell {
  P next;
  A action;
};
struct ReopenCell {
  R next;
  A action;
};

// Phase x event. Columns: started, hangUp, terminationSignal, quitConfirmed,
// rootLost, parentGone, endedByHangUp, crashed, crashedLate, exitedToRestart,
// exited.
constexpr PhaseCell kPhases[kPhaseCount][kPhaseEventCount] = {
    // supervised
    {{P::supervised, A::none},
     {P::replacing, A::terminateTheChild},
     {P::terminating, A::terminateTheChild},
     {P::quitting, A::quit},
     {P::supervised, A::waitForTheNextRoot},
     {P::quitting, A::leaveWithTheParent},
     {P::supervised, A::replace},
     {P::supervised, A::exitWithTheChildsStatus},
     {P::supervised, A::restart},
     {P::supervised, A::restart},
     {P::supervised, A::exitWithTheChildsStatus}},
    // replacing: whatever way the old child ends, a new one follows
    {{P::supervised, A::none},
     {P::replacing, A::none},
     {P::terminatingWhileReplacing, A::terminateTheChild},
     {P::quitting, A::quit},
     {P::replacing, A::waitForTheNextRoot},
     {P::quitting, A::leaveWithTheParent},
     {P::replacing, A::replace},
     {P::replacing, A::replace},
     {P::replacing, A::replace},
     {P::replacing, A::replace},
     {P::replacing, A::replace}},
    // terminating: the child's status is the launcher's, never a restart
    {{P::terminating, A::none},
     {P::terminating, A::none},
     {P::terminating, A::terminateTheChild},
     {P::quitting, A::quit},
     {P::quitting, A::leaveWithTheParent},
     {P::quitting, A::leaveWithTheParent},
     {P::terminating, A::exitWithTheChildsStatus},
     {P::terminating, A::exitWithTheChildsStatus},
     {P::terminating, A::exitWithTheChildsStatus},
     {P::terminating, A::exitWithTheChildsStatus},
     {P::terminating, A::exitWithTheChildsStatus}},
    // terminatingWhileReplacing
    {{P::terminatingWhileReplacing, A::none},
     {P::terminatingWhileReplacing, A::none},
     {P::terminatingWhileReplacing, A::terminateTheChild},
     {P::quitting, A::quit},
     {P::quitting, A::leaveWithTheParent},
     {P::quitting, A::leaveWithTheParent},
     {P::terminatingWhileReplacing, A::exitWithTheChildsStatus},
     {P::terminatingWhileReplacing, A::exitWithTheChildsStatus},
     {P::terminatingWhileReplacing, A::exitWithTheChildsStatus},
     {P::terminatingWhileReplacing, A::exitWithTheChildsStatus},
     {P::terminatingWhileReplacing, A::exitWithTheChildsStatus}},
    // quitting: never undone; nothing is replaced any more
    {{P::quitting, A::none},
     {P::quitting, A::none},
     {P::quitting, A::terminateTheChild},
     {P::quitting, A::quit},
     {P::quitting, A::none},
     {P::quitting, A::none},
     {P::quitting, A::exitQuitting},
     {P::quitting, A::exitQuitting},
     {P::quitting, A::exitQuitting},
     {P::quitting, A::exitQuitting},
     {P::quitting, A::exitQuitting}},
};

// Reopen state x event. Columns: started, reopenAsked, reopenAskedCatching,
// reopenReady.
constexpr ReopenCell kReopens[kReopenCount][4] = {
    // deaf
    {{R::deaf, A::none}, {R::owed, A::oweReopen}, {R::deaf, A::sendReopen}, {R::listening, A::none}},
    // owed: the request survives a replacement child
    {{R::owed, A::none}, {R::owed, A::oweReopen}, {R::owed, A::sendReopen}, {R::listening, A::resumeReopen}},
    // listening: a new child has to announce itself again
    {{R::deaf, A::none}, {R::listening, A::sendReopen}, {R::listening, A::sendReopen}, {R::listening, A::none}},
};

// Returns the column of the reopen table, or -1 for events that leave the reopen state alone. The
// numbers must follow the column order given above that table.
int reopenColumn(E event) {
  switch (event) {
    case E::started: return 0;
    case E::reopenAsked: return 1;
    case E::reopenAskedCatching: return 2;
    case E::reopenReady: return 3;
    default: return -1;
  }
}

}  // namespace

// Takes the state by value and returns the new one. For example, "started" in replacing and
// listening gives supervised and deaf with no action: the new child is an ordinary one, but has to
// announce itself again. "reopenReady" while owed skips the phase table, moves to listening and
// asks for resumeReopen.
ChildTransition transition(ChildState state, ChildEvent event) {
  ChildTransition result{state, A::none};
  if (int(event) < kPhaseEventCount) {
    const PhaseCell& cell = kPhases[int(state.phase)][int(event)];
    result.next.phase = cell.next;
    result.action = cell.action;
  }
  if (int column = reopenColumn(event); column >= 0) {
    const ReopenCell& cell = kReopens[int(state.reopen)][column];
    result.next.reopen = cell.next;
    // A reopen cell without an action must not wipe out the one chosen by the phase table.
    if (cell.action != A::none) result.action = cell.action;
  }
  return result;
}

// False while a replacement is under way, since the present child is on its way out. Plain
// terminating and quitting still allow writing.
bool mayWriteToTheChild(ChildPhase phase) {
  return phase != P::replacing && phase != P::terminatingWhileReplacing;
}

// Has to agree with the rootLost column: these are the two phases whose cell there is
// waitForTheNextRoot.
bool mayWaitForARoot(ChildPhase phase) { return phase == P::supervised || phase == P::replacing; }

ChildEvent endEventOf(const ChildEnd& end) {
  // Tested before other signals, or a child ended by the swap signal would be classed as crashed,
  // which in the supervised phase ends the launcher and does not replace the child.
  if (end.signal == SHELL_SWAP_SIGNAL) return E::endedByHangUp;
  // Only an unhosted child that lived at least CRASH_LOOP_SECONDS counts as a late crash, which
  // supervised answers with a restart. An earlier crash, or one of a hosted child, makes the
  // launcher exit, so a child that dies at once is not restarted again and again.
  if (end.signal) return !end.hosted && end.lived >= CRASH_LOOP_SECONDS ? E::crashedLate : E::crashed;
  return end.status == 75 ? E::exitedToRestart : E::exited;
}

// Follows the shell's convention for signals: a child ended by signal 15 gives 143. A plain status
// keeps its low eight bits, so 259 becomes 3. When quitting, the result is 0 however the child
// ended.
int exitStatusOf(const ChildEnd& end, ChildAction action) {
  if (action == A::exitQuitting) return 0;
  if (end.signal) return 128 + end.signal;
  return int(end.status & 0xff);
}

// Each end event leads to exactly one outcome: replace, restart or a status. Status 75 restarts a
// supervised child, is replaced in the replacing phase, becomes the launcher's own 75 when
// terminating, and gives 0 when quitting.
EndVerdict endVerdict(ChildPhase phase, const ChildEnd& end) {
  // The reopen state passed in has no influence, because end events have no column in the reopen
  // table.
  ChildAction action = transition({phase, R::deaf}, endEventOf(end)).action;
  EndVerdict verdict;
  verdict.replace = action == A::replace;
  verdict.restart = action == A::restart;
  if (action == A::exitWithTheChildsStatus || action == A::exitQuitting) verdict.status = exitStatusOf(end, action);
  return verdict;
}

// The name is looked up by the enumerator's number, here and in the three functions below, so each
// list must keep the order and length of its enum.
std::string_view nameOf(ChildPhase phase) {
  static constexpr std::string_view names[] = {"supervised", "replacing", "terminating", "terminatingWhileReplacing",
                                               "quitting"};
  return names[int(phase)];
}

std::string_view nameOf(ReopenState state) {
  static constexpr std::string_view names[] = {"deaf", "owed", "listening"};
  return names[int(state)];
}

// The first eleven names are the columns of the phase table in the same order; the three reopen
// events come after them.
std::string_view nameOf(ChildEvent event) {
  static constexpr std::string_view names[] = {
      "started",     "hangUp",          "terminationSignal", "quitConfirmed", "rootLost",
      "parentGone",  "endedByHangUp",   "crashed",           "crashedLate",   "exitedToRestart",
      "exited",      "reopenAsked",     "reopenAskedCatching", "reopenReady"};
  return names[int(event)];
}

std::string_view nameOf(ChildAction action) {
  static constexpr std::string_view names[] = {
      "none",    "terminateTheChild", "quit",   "leaveWithTheParent",      "waitForTheNextRoot", "replace",
      "restart", "exitWithTheChildsStatus", "exitQuitting", "sendReopen", "oweReopen",          "resumeReopen"};
  return names[int(action)];
}

}  // namespace launcher
