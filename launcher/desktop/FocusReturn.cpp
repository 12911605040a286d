#include "launcher/desktop/FocusReturn.h"

#include <unistd.h>

#include "base/Clock.h"
#include "launcher/core/Child.h"
#include "launcher/core/DeathLog.h"
#include "launcher/core/Extensions.h"
#include "launcher/core/Values.h"

namespace launcher {

namespace {

base::Json identifierOf(const desktop::Application& app) {
  if (app.bundleIdentifier.empty()) return nullptr;
  return app.bundleIdentifier;
}

}  // namespace

FocusReturn::FocusReturn() {
  using desktop::Notification;
  tokens_[0] = application->observe(Notification::applicationActivated,
                                    [this](const std::optional<desktop::Application>& app) { otherActivated(app); });
  tokens_[1] = application->observe(Notification::applicationTerminated,
                                    [this](const std::optional<desktop::Application>& app) { otherEnded(app); });
  tokens_[2] = application->observe(Notification::launcherBecameActive,
                                    [this](const std::optional<desktop::Application>&) { becameActive(); });
}

FocusReturn::~FocusReturn() {
  if (!application) return;
  for (int token : tokens_)
    if (token) application->removeObserver(token);
}

void FocusReturn::log(base::Json record) {
  record["at"] = base::clockNow();
  record["launcher"] = getpid();
  append(std::move(record), linkLog);
}

bool FocusReturn::hasTerminated(const desktop::Application& candidate) {
  if (candidate.terminated) return true;
  auto now = application->applicationOf(candidate.pid);
  return !now || now->terminated;
}

std::optional<desktop::Application> FocusReturn::childApplication() {
  if (!child || !child->running()) return std::nullopt;
  return application->applicationOf(child->pid());
}

bool FocusReturn::isAWindowlessAccessory(const desktop::Application& candidate) {
  if (candidate.policy == desktop::ActivationPolicy::regular) return false;
  for (const desktop::Window& window : application->onScreenWindows())
    if (window.ownerPid == candidate.pid && window.layer && *window.layer < desktop::kStatusWindowLevel) return false;
  return true;
}

void FocusReturn::otherActivated(const std::optional<desktop::Application>& activated) {
  if (!activated || activated->pid == getpid() || isAWindowlessAccessory(*activated)) return;
  previous = activated;
  owed = false;
  panelHeld.reset();
}

void FocusReturn::otherEnded(const std::optional<desktop::Application>& ended) {
  if (!ended || !panelHeld || *panelHeld != ended->pid) return;
  panelHeld.reset();
  if (application->isActive()) giveBack();
}

void FocusReturn::linkArrived(const std::string& arrived) {
  owed = true;
  link = arrived;
  answered = false;
  if (childReplies) {
    if (application->isActive())
      if (auto app = childApplication()) application->yieldActivation(app->pid);
  } else if (application->isActive()) {
    giveBack();
  }
}

void FocusReturn::becameActive() {
  log({{"focus", "launcher-active"},
       {"owed", owed},
       {"childReplies", childReplies},
       {"answered", answered},
       {"link", link},
       {"previous", previous ? identifierOf(*previous) : base::Json(nullptr)}});
  if (!owed) return;
  if (!childReplies || answered) {
    giveBack();
  } else if (auto app = childApplication()) {
    application->yieldActivation(app->pid);
  }
}

void FocusReturn::replied(const std::string& url, const std::optional<std::string>& focus,
                          std::optional<int32_t> panel) {
  if (!childReplies || !owed || url != link) return;
  answered = true;
  if (focus == PANEL_FOCUS) {
    owed = false;
    panelHeld = panel ? std::optional<pid_t>(pid_t(*panel)) : std::nullopt;
    std::optional<desktop::Application> target;
    if (panel) target = application->applicationOf(pid_t(*panel));
    if (!target) target = childApplication();
    base::Json activated = nullptr;
    if (application->isActive() && target && !hasTerminated(*target)) {
      application->yieldActivation(target->pid);
      activated = application->activateApplication(target->pid);
    }
    log({{"focus", "kept"}, {"link", link}, {"activated", activated}});
    return;
  }
  if (application->isActive()) giveBack();
}

void FocusReturn::giveBack() {
  owed = false;
  if (!previous || hasTerminated(*previous)) return;
  application->yieldActivation(previous->pid);
  bool activated = application->activateApplication(previous->pid);
  log({{"focus", activated ? "returned" : "refused"}, {"link", link}, {"to", identifierOf(*previous)}, {"pid", previous->pid}});
}

void startFocusReturn() {
  focusReturn = std::make_unique<FocusReturn>();
  childMessages.focusReplies = [] { focusReturn->childReplies = true; };
  childMessages.linkReplied = [](std::string url, std::optional<std::string> focus, std::optional<int32_t> panel) {
    focusReturn->replied(url, focus, panel);
  };
  focusHooks.linkArrived = [](const std::string& link) { focusReturn->linkArrived(link); };
  focusHooks.reopened = [] { focusReturn->reopened(); };
}

}  // namespace launcher
