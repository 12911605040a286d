// Following the process that started the launcher (the root): when it ends,
// a hosted launcher may wait for a new root to adopt it through
// `rootWaitFile`; otherwise, or when none comes, it leaves with its parent.
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Processes.h"
#include "launcher/core/DeathLog.h"
#include "launcher/core/Leave.h"
#include "launcher/core/Supervision.h"

namespace launcher {

// Also called for an adopted root, so any earlier watch is dropped first.
void Supervisor::watchTheRoot(pid_t pid) {
  rootWatch_.reset();
  rootWatch_ = std::make_unique<base::ProcessExitWatch>(mainQueue_, pid, [this, pid] { rootGone(pid); });
  // The root may have ended before the watch was in place. Signal 0 only tests for existence, and
  // only ESRCH means gone: a refusal for lack of permission proves the process is there.
  if (kill(pid, 0) != 0 && errno == ESRCH) rootGone(pid);
}

void Supervisor::rootGone(pid_t pid) {
  rootWatch_.reset();
  // A wait is already running, and its timer decides what happens next.
  if (rootWait_) return;
  switch (advance(ChildEvent::rootLost)) {
    case ChildAction::waitForTheNextRoot:
      // Without a wait time or a running child there is nothing to hold open, so this turns into
      // leaving. That path reports parentGone to the state first, while the case below needs no
      // further event.
      if (fixed_.rootWaitSeconds > 0 && life_.running())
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

void Supervisor::waitForTheNextRoot(pid_t lost) {
  base::makeFolders(fixed_.menuDirectory);
  // Publishes this launcher's pid and the lost root. A new root answers through the same file by
  // adding "root" beside the unchanged "pid".
  base::replaceFile(fixed_.rootWaitFile,
                    base::compact(base::Json{{"at", base::clockNow()}, {"lost", lost}, {"pid", getpid()}}));
  append({{"kind", "root-lost"},
          {"parent", lost},
          {"shell", life_.pid()},
          {"waitSeconds", numberJson(fixed_.rootWaitSeconds)}},
         deathLog(fixed_, life_.pid()));
  // Monotonic time, so setting the clock does not move the deadline. It is checked once a second:
  // a wait of 2.5 seconds ends at the third tick.
  const double deadline = base::monotonicSeconds() + fixed_.rootWaitSeconds;
  rootWait_ = std::make_unique<base::Timer>(mainQueue_, 1.0, 1.0, [this, lost, deadline] {
    auto text = base::readFile(fixed_.rootWaitFile, 1 << 20);
    auto file = text ? base::parseJsonObject(*text) : std::nullopt;
    std::optional<int64_t> root;
    // A "root" counts only in a file that carries our own pid, not one meant for another launcher.
    if (file && base::integerMember(*file, "pid") == int64_t(getpid())) root = base::integerMember(*file, "root");
    // Process 1 is refused as a root, and the upper bound keeps the cast to pid_t exact.
    if (root && *root >= 2 && *root <= INT32_MAX) {
      // Cleared before watchTheRoot, which calls rootGone at once if the new root is already dead;
      // rootGone would return early while `rootWait_` is set.
      rootWait_.reset();
      unlink(fixed_.rootWaitFile.c_str());
      append({{"kind", "root-adopted"}, {"parent", *root}, {"lost", lost}, {"shell", life_.pid()}},
             deathLog(fixed_, life_.pid()));
      watchTheRoot(pid_t(*root));
      return;
    }
    // Tested after the adoption, so an answer found on the last tick still counts.
    if (base::monotonicSeconds() >= deadline || !mayWaitForARoot(life_.state.phase)) {
      rootWait_.reset();
      unlink(fixed_.rootWaitFile.c_str());
      append({{"kind", "root-never-came"},
              {"parent", lost},
              {"shell", life_.pid()},
              {"waitSeconds", numberJson(fixed_.rootWaitSeconds)}},
             deathLog(fixed_, life_.pid()));
      leaveWithTheParent(lost);
    }
  });
}

void Supervisor::leaveWithTheParent(pid_t parent) {
  if (advance(ChildEvent::parentGone) == ChildAction::leaveWithTheParent) leaving(parent);
}

// The child's state already says quitting: end the child and its family,
// or the launcher at once when no child runs.
void Supervisor::leaving(pid_t parent) {
  if (rootWatch_) rootWatch_->cancel();
  // Collected before any signal is sent: once a process ends, its children get another parent and
  // can no longer be found below the child.
  life_.quitTargets = life_.running() ? base::descendants(life_.pid()) : std::vector<pid_t>{};
  append({{"kind", "parent-gone"}, {"parent", parent}, {"shell", life_.pid()}, {"descendants", life_.quitTargets}},
         deathLog(fixed_, life_.pid()));
  if (!life_.running()) leave(0);
  for (pid_t pid : life_.quitTargets) kill(pid, SIGTERM);
  life_.child->signal(SIGTERM);
  // The grace period applies to the list taken above; whatever remains of it is killed before the
  // launcher exits.
  graceTimer_ = base::delay(mainQueue_, stuckShellGraceSeconds, [this] {
    killWhatIsLeft(life_.quitTargets);
    leave(0);
  });
}

}  // namespace launcher
