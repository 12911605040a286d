#include "launcher/core/Supervision.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Processes.h"
#include "launcher/core/Child.h"
#include "launcher/core/DeadSocket.h"
#include "launcher/core/DeathLog.h"
#include "launcher/core/Extensions.h"
#include "launcher/core/MessageStream.h"
#include "launcher/core/Values.h"
#include "platform/desktop/Desktop.h"

extern char** environ;

namespace launcher {

namespace {

// How long the end of the launcher waits for the reader to copy what the
// ended child left in its output pipe.
constexpr double kDrainSeconds = 2.0;

void stage2(pid_t pid, int64_t status, int signal);

// Moves the child's state by `event`; the cell's action is the caller's to
// carry out.
ChildAction advance(ChildEvent event) {
  ChildTransition step = transition(childState, event);
  childState = step.next;
  return step.action;
}

std::optional<std::string> runtimeMember(const char* key) {
  auto it = runtime.find(key);
  if (it == runtime.end()) return std::nullopt;
  return it->second;
}

// Stage 1: log the end, then hand stage 2 to the main queue.
void childEnded(pid_t pid, int64_t status, int signal) {
  runningChildPid = 0;
  base::Json record = {{"kind", "child-exit"}, {"shell", pid}};
  if (signal) {
    record["reason"] = "signal";
    record["status"] = signal;
    if (const char* text = sigdescr_np(signal)) record["signal"] = text;
  } else {
    record["reason"] = "exit";
    record["status"] = status;
  }
  if (!append(record, deathLog(pid))) base::writeAll(2, "death log unavailable\n");
  base::Loop::main().post([pid, status, signal] { stage2(pid, status, signal); });
}

void replace(pid_t from, bool swapSignalled) {
  input.reset();
  if (auto socket = runtimeMember("socket")) removeDeadSocket(*socket);
  MadeChild made = makeChild();
  child = std::move(made.child);
  input = std::move(made.input);
  listen(*child);
  watch(*child);
  std::string error;
  if (!startTheChild(&error)) {
    base::writeAll(2, error + "\n");
    leave(71);
  }
  childStartedAt = base::monotonicSeconds();
  tellTheChildTheFront();
  append({{"kind", "shell-swapped"},
          {"from", from},
          {"to", child->pid()},
          {"waiting", waiting.size()},
          {"asked", swapSignalled ? "shell-sighup" : "launcher-sighup"}},
         deathLog(child->pid()));
  std::vector<HeldDelivery> held;
  held.swap(waiting);
  for (const HeldDelivery& delivery : held)
    if (supervisionHooks.replayHeld) supervisionHooks.replayHeld(delivery);
}

void killWhatIsLeft(const std::vector<pid_t>& first) {
  std::vector<pid_t> targets = first;
  for (pid_t pid : base::descendants(getpid())) targets.push_back(pid);
  for (pid_t pid : targets)
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

void stage2(pid_t pid, int64_t status, int signal) {
  if (hostsTheChildsPanel && supervisionHooks.closePanels) supervisionHooks.closePanels();
  ChildEnd end{signal, status, base::monotonicSeconds() - childStartedAt, hostedByItsParent};
  ChildEvent event = endEventOf(end);
  ChildAction action = advance(event);
  if (action == ChildAction::replace) {
    replace(pid, event == ChildEvent::endedByHangUp);
    return;
  }

  termination.reset();
  swap.reset();
  if (interruptionQueue) {
    // The interrupt source lives on its own queue: cancel it there.
    interruptionQueue->loop().post([] { interruption.reset(); });
  }
  input.reset();
  if (!schemes.empty() && application) application->setURLHandler(nullptr);
  if (auto socket = runtimeMember("socket")) removeDeadSocket(*socket);
  // Everything the child wrote before it ended reaches standard output.
  if (child && child->reader) child->reader->drainAndStop(kDrainSeconds);

  if (action == ChildAction::exitQuitting) killWhatIsLeft(quitTargets);
  if (action == ChildAction::restart) restart();
  leave(exitStatusOf(end, action));
}

// The termination signal to the child's descendants and to the child, for a
// confirmed quit; the launcher ends when the child does.
void quitTheChild() {
  pid_t shell = child->pid();
  quitTargets = base::descendants(shell);
  for (pid_t pid : quitTargets) kill(pid, SIGTERM);
  append({{"kind", "quit-confirmed"}, {"shell", shell}, {"descendants", quitTargets}}, deathLog(shell));
  child->signal(SIGTERM);
}

// Starts our own executable again in a new session, detached: the new
// launcher must not count us as its parent, so it execs only once it has
// been adopted by another process. Returns "" when it started, else why not.
std::string startDetached(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {argumentZero};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : args) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const char* program = selfExecutable.c_str();
  char** envp = environ;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
  pid_t first = fork();
  if (first < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return std::string("fork: ") + strerror(error);
  }
  if (first == 0) {
    // Only async-signal-safe calls from here on.
    setsid();
    pid_t middle = getpid();
    pid_t second = fork();
    if (second < 0) {
      int error = errno;
      (void)!write(report[1], &error, sizeof error);
      _exit(1);
    }
    if (second > 0) _exit(0);
    timespec pause{0, 1000000};
    for (int i = 0; i < 2000 && getppid() == middle; i++) nanosleep(&pause, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int number = 1; number < NSIG; number++) sigaction(number, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program, argv.data(), envp);
    int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == ssize_t(sizeof error)) return std::string(program) + ": " + strerror(error);
  return "";
}

}  // namespace

void supervise(ChildEvent event) {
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
      append({{"kind", "reopen-waiting"}, {"shell", child->pid()}}, deathLog(child->pid()));
      break;
    case ChildAction::resumeReopen:
      child->signal(SIGUSR1);
      append({{"kind", "reopen-resumed"}, {"shell", child->pid()}}, deathLog(child->pid()));
      break;
    default:  // the root watch's and the child's end carry their own out
      break;
  }
}

void watch(Child& watched) {
  if (!watched.process) return;
  base::ChildProcess* process = watched.process.get();
  process->onExit([process](int64_t status, int signal) { childEnded(process->pid(), status, signal); });
}

bool startTheChild(std::string* error) {
  if (!child->process) {
    if (error) *error = child->buildError;
    return false;
  }
  if (!child->process->start(error)) return false;
  advance(ChildEvent::started);
  runningChildPid = child->pid();
  if (child->reader) child->reader->begin(currentRouteTable());
  return true;
}

std::optional<std::string> serviceUnitOf(const std::string& cgroup, const std::string& identity) {
  const std::string unit = identity + ".service";
  for (std::string_view line : base::splitLines(cgroup)) {
    // "hierarchy:controllers:/path"
    size_t colon = line.find(':');
    colon = colon == std::string::npos ? colon : line.find(':', colon + 1);
    if (colon == std::string::npos) continue;
    std::string path(line.substr(colon + 1));
    bool underUserManager = false;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (component.rfind("user@", 0) == 0 && component.size() > 13 &&
          component.compare(component.size() - 8, 8, ".service") == 0)
        underUserManager = true;
      else if (underUserManager && component == unit)
        return unit;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return std::nullopt;
}

void restart() {
  std::vector<std::string> arguments = commandLine;
  if (std::find(arguments.begin(), arguments.end(), "--witness-wrapper") != arguments.end())
    arguments.push_back("--restart-witness-after");

  if (auto unit = serviceUnitOf(base::readFile("/proc/self/cgroup", 1 << 20).value_or(""), identity)) {
    // The service manager stops this process as part of the restart.
    signal(SIGTERM, SIG_DFL);
    std::vector<std::string> args = {"systemctl", "--user", "--no-block", "restart", *unit};
    std::vector<char*> argv;
    for (auto& argument : args) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int result = posix_spawnp(&pid, "systemctl", nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
      base::writeAll(2, std::string("kickstart failed: ") + strerror(result) + "\n");
    } else {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    leave(75);
  }

  std::string error = startDetached(arguments);
  if (!error.empty()) {
    base::writeAll(2, error + "\n");
    leave(71);
  }
  leave(0);
}

// ---------------------------------------------------------------- reopen

void askTheChildToReopen() {
  if (!child || !child->running()) return;
  supervise(base::catches(SIGUSR1, child->pid()) ? ChildEvent::reopenAskedCatching : ChildEvent::reopenAsked);
}

void menuAskedHandler() {
  if (reopenMenu && reopenMenu()) return;
  askTheChildToReopen();
}

void reopenHeardHandler() {
  // Without a running child there is nobody to announce: a replacement
  // starts deaf anyway.
  if (child && child->running()) supervise(ChildEvent::reopenReady);
}

// ---------------------------------------------------------------- root watch

namespace {

pid_t childPid() { return child ? child->pid() : 0; }
bool childRunning() { return child && child->running(); }
std::unique_ptr<base::Timer> graceTimer;

// Leaving with the parent, once the child's state says so.
void leaving(pid_t parent) {
  if (rootWatch) rootWatch->cancel();
  quitTargets = childRunning() ? base::descendants(childPid()) : std::vector<pid_t>{};
  append({{"kind", "parent-gone"}, {"parent", parent}, {"shell", childPid()}, {"descendants", quitTargets}},
         deathLog(childPid()));
  if (!childRunning()) leave(0);
  for (pid_t pid : quitTargets) kill(pid, SIGTERM);
  child->signal(SIGTERM);
  graceTimer = base::delay(base::Loop::main(), stuckShellGraceSeconds, [] {
    killWhatIsLeft(quitTargets);
    leave(0);
  });
}

}  // namespace

void watchTheRoot(pid_t pid) {
  rootWatch.reset();
  rootWatch = std::make_unique<base::ProcessExitWatch>(base::Loop::main(), pid, [pid] { rootGone(pid); });
  if (kill(pid, 0) != 0 && errno == ESRCH) rootGone(pid);
}

void rootGone(pid_t pid) {
  rootWatch.reset();
  if (rootWait) return;
  switch (advance(ChildEvent::rootLost)) {
    case ChildAction::waitForTheNextRoot:
      if (rootWaitSeconds > 0 && childRunning())
        waitForTheNextRoot(pid);
      else
        leaveWithTheParent(pid);
      break;
    case ChildAction::leaveWithTheParent:
      leaving(pid);
      break;
    default:
      break;
  }
}

void waitForTheNextRoot(pid_t lost) {
  base::makeFolders(menuDirectory);
  base::replaceFile(rootWaitFile, base::compact(base::Json{{"at", base::clockNow()}, {"lost", lost}, {"pid", getpid()}}));
  append({{"kind", "root-lost"}, {"parent", lost}, {"shell", childPid()}, {"waitSeconds", numberJson(rootWaitSeconds)}},
         deathLog(childPid()));
  const double deadline = base::monotonicSeconds() + rootWaitSeconds;
  rootWait = std::make_unique<base::Timer>(base::Loop::main(), 1.0, 1.0, [lost, deadline] {
    auto text = base::readFile(rootWaitFile, 1 << 20);
    auto file = text ? base::parseJsonObject(*text) : std::nullopt;
    std::optional<int64_t> root;
    if (file && base::integerMember(*file, "pid") == int64_t(getpid())) root = base::integerMember(*file, "root");
    if (root && *root >= 2 && *root <= INT32_MAX) {
      rootWait.reset();
      unlink(rootWaitFile.c_str());
      append({{"kind", "root-adopted"}, {"parent", *root}, {"lost", lost}, {"shell", childPid()}}, deathLog(childPid()));
      watchTheRoot(pid_t(*root));
      return;
    }
    if (base::monotonicSeconds() >= deadline || !mayWaitForARoot(childState.phase)) {
      rootWait.reset();
      unlink(rootWaitFile.c_str());
      append({{"kind", "root-never-came"},
              {"parent", lost},
              {"shell", childPid()},
              {"waitSeconds", numberJson(rootWaitSeconds)}},
             deathLog(childPid()));
      leaveWithTheParent(lost);
    }
  });
}

void leaveWithTheParent(pid_t parent) {
  if (advance(ChildEvent::parentGone) == ChildAction::leaveWithTheParent) leaving(parent);
}

}  // namespace launcher
