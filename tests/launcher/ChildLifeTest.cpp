// The child's life: the state x event table cell by cell, the writer rule,
// and the verdict on the child's end.
#include <csignal>

#include <gtest/gtest.h>

#include "launcher/core/ChildLife.h"

namespace {

using namespace launcher;
using A = ChildAction;
using E = ChildEvent;
using P = ChildPhase;
using R = ReopenState;

// Pins the child's life as a pure function: a state of phase and reopen handshake, plus an event,
// gives the next state and one action for the caller to carry out. The first three tests split
// that table between them, by requests, by the child's end and by the handshake, and hold the
// other half of the state fixed or loop over it. The last two check the rules read from a phase
// alone and the verdict that turns a real exit status or signal into replace, restart or a final
// status.
constexpr P kPhases[] = {P::supervised, P::replacing, P::terminating, P::terminatingWhileReplacing, P::quitting};

// The phase's column for every event but the child's end and the reopen
// handshake: {next phase, action}.
struct PhaseRow {
  // Each pair holds the next phase and the action. The fields are filled by position, so their
  // order here must match the order of the pairs in the rows below.
  P phase;
  std::pair<P, A> started, hangUp, terminationSignal, quitConfirmed, rootLost, parentGone;
};

TEST(ChildLife, WhatEachPhaseDoesWithEachRequest) {
  const PhaseRow rows[] = {
      {P::supervised,
       {P::supervised, A::none},
       {P::replacing, A::terminateTheChild},
       {P::terminating, A::terminateTheChild},
       {P::quitting, A::quit},
       {P::supervised, A::waitForTheNextRoot},
       {P::quitting, A::leaveWithTheParent}},
      {P::replacing,
       {P::supervised, A::none},
       {P::replacing, A::none},  // one replacement at a time
       {P::terminatingWhileReplacing, A::terminateTheChild},
       {P::quitting, A::quit},  // a confirmed quit wins over the replacement
       {P::replacing, A::waitForTheNextRoot},
       {P::quitting, A::leaveWithTheParent}},
      {P::terminating,
       {P::terminating, A::none},  // told to terminate before the first child started
       {P::terminating, A::none},
       {P::terminating, A::terminateTheChild},  // every termination signal is passed on
       {P::quitting, A::quit},
       {P::quitting, A::leaveWithTheParent},  // no waiting for a new root
       {P::quitting, A::leaveWithTheParent}},
      {P::terminatingWhileReplacing,
       {P::terminatingWhileReplacing, A::none},
       {P::terminatingWhileReplacing, A::none},
       {P::terminatingWhileReplacing, A::terminateTheChild},
       {P::quitting, A::quit},
       {P::quitting, A::leaveWithTheParent},
       {P::quitting, A::leaveWithTheParent}},
      {P::quitting,
       {P::quitting, A::none},
       {P::quitting, A::none},  // a hang-up does not bring a child back
       {P::quitting, A::terminateTheChild},
       {P::quitting, A::quit},
       {P::quitting, A::none},
       {P::quitting, A::none}},
  };
  for (const PhaseRow& row : rows) {
    // Ties each column to its event. A column added to the row type is not tested until it is
    // listed here as well.
    const std::pair<E, std::pair<P, A>> cells[] = {
        {E::started, row.started},       {E::hangUp, row.hangUp},         {E::terminationSignal, row.terminationSignal},
        {E::quitConfirmed, row.quitConfirmed}, {E::rootLost, row.rootLost}, {E::parentGone, row.parentGone},
    };
    for (const auto& [event, expected] : cells) {
      // Each cell starts from a fresh state, so no row depends on the one before. The handshake is
      // held at listening and its outcome is not compared here; the handshake test covers it.
      ChildTransition got = transition({row.phase, R::listening}, event);
      EXPECT_EQ(got.next.phase, expected.first) << nameOf(row.phase) << " x " << nameOf(event);
      EXPECT_EQ(got.action, expected.second) << nameOf(row.phase) << " x " << nameOf(event) << ": "
                                             << nameOf(got.action);
    }
  }
}

TEST(ChildLife, WhatFollowsTheChildsEnd) {
  // Per phase, the action for: endedByHangUp, crashed, crashedLate,
  // exitedToRestart, exited.
  struct Row {
    P phase;
    // Read by index together with the list of ends below, so both must keep the same order. Only
    // the supervised phase tells the ends apart; in the others the phase alone settles the action.
    A actions[5];
  } rows[] = {
      {P::supervised, {A::replace, A::exitWithTheChildsStatus, A::restart, A::restart, A::exitWithTheChildsStatus}},
      {P::replacing, {A::replace, A::replace, A::replace, A::replace, A::replace}},
      {P::terminating,
       {A::exitWithTheChildsStatus, A::exitWithTheChildsStatus, A::exitWithTheChildsStatus,
        A::exitWithTheChildsStatus, A::exitWithTheChildsStatus}},
      {P::terminatingWhileReplacing,
       {A::exitWithTheChildsStatus, A::exitWithTheChildsStatus, A::exitWithTheChildsStatus,
        A::exitWithTheChildsStatus, A::exitWithTheChildsStatus}},
      {P::quitting, {A::exitQuitting, A::exitQuitting, A::exitQuitting, A::exitQuitting, A::exitQuitting}},
  };
  const E ends[] = {E::endedByHangUp, E::crashed, E::crashedLate, E::exitedToRestart, E::exited};
  for (const Row& row : rows)
    for (size_t i = 0; i < std::size(ends); i++) {
      // Starts with a reopen request owed, so the comparison of the whole state also shows that
      // the request is not lost when the child ends.
      ChildTransition got = transition({row.phase, R::owed}, ends[i]);
      EXPECT_EQ(got.action, row.actions[i]) << nameOf(row.phase) << " x " << nameOf(ends[i]);
      EXPECT_EQ(got.next, (ChildState{row.phase, R::owed})) << "an end changes nothing by itself";
    }
}

TEST(ChildLife, TheReopenHandshake) {
  struct Row {
    R state;
    E event;
    R next;
    A action;
  } rows[] = {
      {R::deaf, E::reopenAsked, R::owed, A::oweReopen},
      {R::deaf, E::reopenAskedCatching, R::deaf, A::sendReopen},
      {R::deaf, E::reopenReady, R::listening, A::none},
      {R::deaf, E::started, R::deaf, A::none},
      {R::owed, E::reopenAsked, R::owed, A::oweReopen},  // logged again
      {R::owed, E::reopenAskedCatching, R::owed, A::sendReopen},
      {R::owed, E::reopenReady, R::listening, A::resumeReopen},
      {R::owed, E::started, R::owed, A::none},  // a request survives a replacement
      {R::listening, E::reopenAsked, R::listening, A::sendReopen},
      {R::listening, E::reopenAskedCatching, R::listening, A::sendReopen},
      {R::listening, E::reopenReady, R::listening, A::none},
      {R::listening, E::started, R::deaf, A::none},  // a new child announces itself again
  };
  // Every row runs in all five phases, because the handshake's action must not depend on the
  // phase.
  for (const Row& row : rows)
    for (P phase : kPhases) {
      ChildTransition got = transition({phase, row.state}, row.event);
      // Of these events only a start may move the phase, for example from replacing to supervised.
      // The expected phase is taken from the transition itself, since the first test already pins
      // those cells.
      ChildPhase phaseAfter = row.event == E::started ? transition({phase, R::deaf}, E::started).next.phase : phase;
      EXPECT_EQ(got.next, (ChildState{phaseAfter, row.next})) << nameOf(row.state) << " x " << nameOf(row.event);
      EXPECT_EQ(got.action, row.action) << nameOf(row.state) << " x " << nameOf(row.event);
    }
  // The child's other events leave the handshake alone.
  for (int event = 0; event < kChildEventCount; event++) {
    // The cast relies on the events being numbered from 0 without gaps up to the count, so a new
    // event is covered here without an edit.
    E e = E(event);
    if (e == E::started || e == E::reopenAsked || e == E::reopenAskedCatching || e == E::reopenReady) continue;
    for (R state : {R::deaf, R::owed, R::listening})
      EXPECT_EQ(transition({P::supervised, state}, e).next.reopen, state) << nameOf(e);
  }
}

// Writing is barred in just the two phases with a replacement under way. Waiting for a root is
// allowed in just the two phases where losing the root gives the waiting action in the first test,
// so the two tables have to change together.
TEST(ChildLife, WritesWaitForAReplacement) {
  struct Row {
    P phase;
    bool mayWrite;
    bool mayWaitForARoot;
  } rows[] = {
      {P::supervised, true, true},  {P::replacing, false, true}, {P::terminating, true, false},
      {P::terminatingWhileReplacing, false, false}, {P::quitting, true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(mayWriteToTheChild(row.phase), row.mayWrite) << nameOf(row.phase);
    EXPECT_EQ(mayWaitForARoot(row.phase), row.mayWaitForARoot) << nameOf(row.phase);
  }
}

// A final status is the child's own, or 128 plus the signal: SIGINT (2) gives 130, SIGTERM (15)
// gives 143 and SIGHUP (1) gives 129. When the child is replaced or restarted the status stays 0,
// even if it exited with 4. Age matters for a supervised crash: 5 seconds ends the launcher, 12
// restarts it unless hosted. Status 75 restarts at any age, but once termination was requested it
// is passed on as a plain status.
TEST(Supervision, EndVerdicts) {
  struct Row {
    const char* what;
    P phase;
    ChildEnd end;
    EndVerdict verdict;
  } rows[] = {
      {"exit 0", P::supervised, {.status = 0, .lived = 1}, {false, false, 0}},
      {"exit 3", P::supervised, {.status = 3, .lived = 30}, {false, false, 3}},
      {"exit 75 restarts, even young and hosted", P::supervised, {.status = 75, .lived = 1, .hosted = true},
       {false, true, 0}},
      {"young crash", P::supervised, {.signal = SIGINT, .lived = 5}, {false, false, 130}},
      {"old crash restarts", P::supervised, {.signal = SIGINT, .lived = 12}, {false, true, 0}},
      {"old crash when hosted", P::supervised, {.signal = SIGINT, .lived = 12, .hosted = true}, {false, false, 130}},
      {"terminated after 10 s", P::terminating, {.signal = SIGTERM, .lived = 12}, {false, false, 143}},
      {"terminated, child chose 75", P::terminating, {.status = 75, .lived = 12}, {false, false, 75}},
      {"quitting", P::quitting, {.signal = SIGTERM, .lived = 12}, {false, false, 0}},
      {"ended by hang-up: replaced", P::supervised, {.signal = SIGHUP, .lived = 12}, {true, false, 0}},
      {"asked to replace, ended otherwise", P::replacing, {.status = 4, .lived = 1}, {true, false, 0}},
      {"terminated while replacing", P::terminatingWhileReplacing, {.signal = SIGHUP}, {false, false, 129}},
  };
  for (const Row& row : rows) {
    // The phase outranks the way the child ended: the same SIGTERM after 12 seconds gives 143 when
    // terminating and 0 when quitting.
    EndVerdict verdict = endVerdict(row.phase, row.end);
    EXPECT_EQ(verdict.replace, row.verdict.replace) << row.what;
    EXPECT_EQ(verdict.restart, row.verdict.restart) << row.what;
    EXPECT_EQ(verdict.status, row.verdict.status) << row.what;
  }
}

}  // namespace
