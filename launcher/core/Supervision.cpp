#include "launcher/core/Supervision.h"

#include <csignal>
#include <cstring>
#include <future>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Processes.h"
#include "launcher/core/Child.h"
#include "launcher/core/DeadSocket.h"
#include "launcher/core/DeathLog.h"
#include "launcher/core/Leave.h"
#include "launcher/core/Restart.h"

namespace launcher {

namespace {

// How long the end of the launcher waits for the reader to copy what the
// ended child left in its output pipe.
constexpr double kDrainSeconds = 2.0;

}  // namespace

Supervisor::Supervisor(const Fixed& fixed, ChildLife& life, const ChildMessageMatchers& matchers)
    : fixed_(fixed), life_(life), matchers_(matchers), mainQueue_(base::Loop::main()) {}

ChildAction Supervisor::advance(ChildEvent event) {
  ChildTransition step = transition(life_.state, event);
  life_.state = step.next;
  return step.action;
}

// ---------------------------------------------------------------- the child

void Supervisor::makeTheChild() {
  MadeChild made = makeChild(fixed_);
  life_.child = std::move(made.child);
  life_.input = std::move(made.input);
}

void Supervisor::followTheChild() {
  listen(*life_.child);
  watch(*life_.child);
}

void Supervisor::watch(Child& watched) {
  if (!watched.process) return;
  base::ChildProcess* process = watched.process.get();
  process->onExit([this, process](int64_t status, int signal) { childEnded(process->pid(), status, signal); });
}

bool Supervisor::startTheChild(std::string* error) {
  Child& child = *life_.child;
  if (!child.process) {
    if (error) *error = child.buildError;
    return false;
  }
  if (!child.process->start(error)) return false;
  advance(ChildEvent::started);
  life_.runningChildPid = child.pid();
  if (child.reader) child.reader->begin(matchers_);
  return true;
}

// Stage 1: log the end, then hand stage 2 to the main queue.
void Supervisor::childEnded(pid_t pid, int64_t status, int signal) {
  life_.runningChildPid = 0;
  base::Json record = {{"kind", "child-exit"}, {"shell", pid}};
  if (signal) {
    record["reason"] = "signal";
    record["status"] = signal;
    if (const char* text = sigdescr_np(signal)) record["signal"] = text;
  } else {
    record["reason"] = "exit";
    record["status"] = status;
  }
  if (!append(record, deathLog(fixed_, pid))) base::writeAll(2, "death log unavailable\n");
  mainQueue_.post([this, pid, status, signal] { settle(pid, status, signal); });
}

// Stage 2: what the table says for the way the child ended.
void Supervisor::settle(pid_t pid, int64_t status, int signal) {
  if (fixed_.hostsTheChildsPanel && hooks.closePanels) hooks.closePanels();
  ChildEnd end{signal, status, base::monotonicSeconds() - life_.childStartedAt, fixed_.hostedByItsParent};
  ChildEvent event = endEventOf(end);
  ChildAction action = advance(event);
  if (action == ChildAction::replace) {
    replace(pid, event == ChildEvent::endedByHangUp);
    return;
  }
  stopEverything();
  if (action == ChildAction::exitQuitting) killWhatIsLeft(life_.quitTargets);
  if (action == ChildAction::restart) restart(fixed_);
  leave(exitStatusOf(end, action));
}

void Supervisor::replace(pid_t from, bool swapSignalled) {
  life_.input.reset();
  if (auto socket = fixed_.runtimeMember("socket")) removeDeadSocket(*socket);
  makeTheChild();
  followTheChild();
  std::string error;
  if (!startTheChild(&error)) {
    base::writeAll(2, error + "\n");
    leave(71);
  }
  life_.childStartedAt = base::monotonicSeconds();
  if (hooks.tellTheChildTheFront) hooks.tellTheChildTheFront();
  append({{"kind", "shell-swapped"},
          {"from", from},
          {"to", life_.pid()},
          {"waiting", life_.waiting.size()},
          {"asked", swapSignalled ? "shell-sighup" : "launcher-sighup"}},
         deathLog(fixed_, life_.pid()));
  std::vector<HeldDelivery> held;
  held.swap(life_.waiting);
  for (const HeldDelivery& delivery : held)
    if (hooks.replayHeld) hooks.replayHeld(delivery);
}

// Before the launcher ends: no more signals or URLs, no input pipe, the
// child's socket cleared, and everything the child wrote before it ended
// copied to standard output.
void Supervisor::stopEverything() {
  termination_.reset();
  swap_.reset();
  if (interruptionQueue_) {
    // The interrupt source lives on its own queue: cancel it there.
    interruptionQueue_->loop().post([this] { interruption_.reset(); });
  }
  life_.input.reset();
  if (!fixed_.schemes.empty() && hooks.stopReceivingURLs) hooks.stopReceivingURLs();
  if (auto socket = fixed_.runtimeMember("socket")) removeDeadSocket(*socket);
  if (life_.child && life_.child->reader) life_.child->reader->drainAndStop(kDrainSeconds);
}

void killWhatIsLeft(const std::vector<pid_t>& first) {
  std::vector<pid_t> targets = first;
  for (pid_t pid : base::descendants(getpid())) targets.push_back(pid);
  for (pid_t pid : targets)
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

// ---------------------------------------------------------------- signals

void Supervisor::watchTheTerminationSignals() {
  // Dispositions first, so the signals are seen only through the sources.
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  termination_ = std::make_unique<base::SignalSource>(mainQueue_, SIGTERM,
                                                      [this] { supervise(ChildEvent::terminationSignal); });
  // The interrupt is forwarded from a queue of its own, so it reaches the
  // child even while the main thread is busy; it reads only the atomic pid.
  interruptionQueue_ = std::make_unique<base::BackgroundLoop>();
  std::promise<void> created;
  interruptionQueue_->loop().post([this, &created] {
    std::atomic<pid_t>* running = &life_.runningChildPid;
    interruption_ = std::make_unique<base::SignalSource>(interruptionQueue_->loop(), SIGINT, [running] {
      if (pid_t pid = running->load(); pid > 0) kill(pid, SIGINT);
    });
    created.set_value();
  });
  created.get_future().wait();

  signal(SHELL_SWAP_SIGNAL, SIG_IGN);
  swap_ = std::make_unique<base::SignalSource>(mainQueue_, SHELL_SWAP_SIGNAL, [this] {
    if (life_.running()) supervise(ChildEvent::hangUp);
  });
}

void Supervisor::watchTheReopenSignals() {
  signal(REOPEN_READY_SIGNAL, SIG_IGN);
  reopenHeard_ = std::make_unique<base::SignalSource>(mainQueue_, REOPEN_READY_SIGNAL, [this] {
    // Without a running child there is nobody to announce: a replacement
    // starts deaf anyway.
    if (life_.running()) supervise(ChildEvent::reopenReady);
  });
  signal(SIGUSR1, SIG_IGN);
  menuAsked_ = std::make_unique<base::SignalSource>(mainQueue_, SIGUSR1, [this] { reopen(); });
}

// ---------------------------------------------------------------- events

void Supervisor::supervise(ChildEvent event) {
  Child* child = life_.child.get();
  switch (advance(event)) {
    case ChildAction::terminateTheChild:
      if (child) child->signal(SIGTERM);
      break;
    case ChildAction::quit:
      if (child) quitTheChild();
      break;
    case ChildAction::sendReopen:
      child->signal(SIGUSR1);
      break;
    case ChildAction::oweReopen:
      append({{"kind", "reopen-waiting"}, {"shell", child->pid()}}, deathLog(fixed_, child->pid()));
      break;
    case ChildAction::resumeReopen:
      child->signal(SIGUSR1);
      append({{"kind", "reopen-resumed"}, {"shell", child->pid()}}, deathLog(fixed_, child->pid()));
      break;
    default:  // the root watch and the child's end carry their own actions out
      break;
  }
}

// The termination signal to the child's descendants and to the child, for a
// confirmed quit; the launcher ends when the child does.
void Supervisor::quitTheChild() {
  pid_t shell = life_.pid();
  life_.quitTargets = base::descendants(shell);
  for (pid_t pid : life_.quitTargets) kill(pid, SIGTERM);
  append({{"kind", "quit-confirmed"}, {"shell", shell}, {"descendants", life_.quitTargets}}, deathLog(fixed_, shell));
  life_.child->signal(SIGTERM);
}

void Supervisor::askTheChildToReopen() {
  if (!life_.running()) return;
  supervise(base::catches(SIGUSR1, life_.pid()) ? ChildEvent::reopenAskedCatching : ChildEvent::reopenAsked);
}

void Supervisor::reopen() {
  if (hooks.reopenMenu && hooks.reopenMenu()) return;
  askTheChildToReopen();
}

}  // namespace launcher
