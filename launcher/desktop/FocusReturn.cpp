/*
 * Decides where the focus goes after a link made the launcher active. otherActivated() remembers
 * the last application in front, and linkArrived() marks the focus as owed back to it. Without
 * declared replies giveBack() runs as soon as the launcher is active; otherwise replied() either
 * leaves the focus with a panel or gives it back. Link, reply and activation can come in different
 * orders, so becameActive() looks at the same flags again and finishes what could not be done
 * while the launcher was inactive.
 */
#include "launcher/desktop/FocusReturn.h"

#include <unistd.h>

#include <climits>

#include "base/Clock.h"
#include "launcher/core/DeathLog.h"

namespace launcher {

namespace {

base::Json identifierOf(const desktop::Application& app) {
  if (app.bundleIdentifier.empty()) return nullptr;
  return app.bundleIdentifier;
}

}  // namespace

FocusReturn::FocusReturn(desktop::Desktop& application, const Fixed& fixed, const ChildLife& life)
    : application_(application), fixed_(fixed), life_(life) {
  using desktop::Notification;
  tokens_[0] = application_.observe(Notification::applicationActivated,
                                    [this](const std::optional<desktop::Application>& app) { otherActivated(app); });
  tokens_[1] = application_.observe(Notification::applicationTerminated,
                                    [this](const std::optional<desktop::Application>& app) { otherEnded(app); });
  tokens_[2] = application_.observe(Notification::launcherBecameActive,
                                    [this](const std::optional<desktop::Application>&) { becameActive(); });
}

FocusReturn::~FocusReturn() {
  // The observers capture this, so they must be gone before the object is.
  for (int token : tokens_)
    if (token) application_.removeObserver(token);
}

std::optional<base::Json> FocusReturn::replyIn(const base::Json& message) {
  auto url = base::stringMember(message, "url");
  if (!url || !(message.contains("result") || message.contains("error"))) return std::nullopt;
  base::Json reply = {{"url", *url}};
  if (auto focus = base::stringMember(message, "focus")) reply["focus"] = *focus;
  // The range check lets the handler in matchers() narrow the number to int32 without changing it.
  // A panel outside the range is left out, but the reply still counts.
  if (auto panel = base::integerMember(message, "panel"); panel && *panel >= INT32_MIN && *panel <= INT32_MAX)
    reply["panel"] = *panel;
  return reply;
}

ChildMessageMatchers FocusReturn::matchers() {
  auto declaresReplies = [](const base::Json& message) -> std::optional<base::Json> {
    if (message.size() == 1 && base::stringMember(message, "focus") == FOCUS_REPLIES) return nullptr;
    return std::nullopt;
  };
  auto replied = [this](base::Json reply) {
    std::optional<int32_t> panel;
    if (auto number = base::integerMember(reply, "panel")) panel = int32_t(*number);
    this->replied(reply["url"].get<std::string>(), base::stringMember(reply, "focus"), panel);
  };
  return {{"focus replies", declaresReplies, [this](base::Json) { childReplies = true; }},
          {"link reply", replyIn, replied, true}};
}

void FocusReturn::log(base::Json record) {
  record["at"] = base::clockNow();
  record["launcher"] = getpid();
  append(std::move(record), fixed_.linkLog);
}

bool FocusReturn::hasTerminated(const desktop::Application& candidate) {
  if (candidate.terminated) return true;
  // The candidate may be an old copy, so the desktop is asked again by pid. An application it no
  // longer knows counts as ended.
  auto now = application_.applicationOf(candidate.pid);
  return !now || now->terminated;
}

std::optional<desktop::Application> FocusReturn::childApplication() {
  if (!life_.running()) return std::nullopt;
  return application_.applicationOf(life_.pid());
}

bool FocusReturn::isAWindowlessAccessory(const desktop::Application& candidate) {
  if (candidate.policy == desktop::ActivationPolicy::regular) return false;
  // Only a window with a known layer below the status level counts. A non-regular application
  // whose windows all sit at that level or above is still windowless.
  for (const desktop::Window& window : application_.onScreenWindows())
    if (window.ownerPid == candidate.pid && window.layer && *window.layer < desktop::kStatusWindowLevel) return false;
  return true;
}

void FocusReturn::otherActivated(const std::optional<desktop::Application>& activated) {
  // Ignored activations leave previous and the debt untouched, so a windowless helper coming
  // forward does not become the place to return to.
  if (!activated || activated->pid == getpid() || isAWindowlessAccessory(*activated)) return;
  // Another application really is in front now, so nothing is owed any more and no panel is waited
  // for.
  previous = activated;
  owed = false;
  panelHeld.reset();
}

void FocusReturn::otherEnded(const std::optional<desktop::Application>& ended) {
  if (!ended || !panelHeld || *panelHeld != ended->pid) return;
  panelHeld.reset();
  // The debt was cleared when the panel took the focus, so giveBack() is called directly, and only
  // if the focus fell to the launcher.
  if (application_.isActive()) giveBack();
}

void FocusReturn::linkArrived(const std::string& arrived) {
  owed = true;
  link = arrived;
  // Only the latest link is tracked: a new one needs its own answer, and replied() drops a late
  // reply to an earlier URL.
  answered = false;
  if (childReplies) {
    if (application_.isActive())
      if (auto app = childApplication()) application_.yieldActivation(app->pid);
  } else if (application_.isActive()) {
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
  // Covers a reply that came while the launcher was inactive: replied() set answered but could not
  // give back, so it happens now.
  if (!childReplies || answered) {
    giveBack();
  } else if (auto app = childApplication()) {
    application_.yieldActivation(app->pid);
  }
}

void FocusReturn::replied(const std::string& url, const std::optional<std::string>& focus,
                          std::optional<int32_t> panel) {
  if (!childReplies || !owed || url != link) return;
  answered = true;
  if (focus == PANEL_FOCUS) {
    // Settled here, so that a later becameActive() does not take the focus away from the panel.
    owed = false;
    panelHeld = panel ? std::optional<pid_t>(pid_t(*panel)) : std::nullopt;
    std::optional<desktop::Application> target;
    if (panel) target = application_.applicationOf(pid_t(*panel));
    // A named pid the desktop does not know falls back to the child, though panelHeld keeps the
    // named pid.
    if (!target) target = childApplication();
    // Stays null in the log when no activation was tried, as opposed to false when one was
    // refused.
    base::Json activated = nullptr;
    if (application_.isActive() && target && !hasTerminated(*target)) {
      application_.yieldActivation(target->pid);
      activated = application_.activateApplication(target->pid);
    }
    log({{"focus", "kept"}, {"link", link}, {"activated", activated}});
    return;
  }
  if (application_.isActive()) giveBack();
}

void FocusReturn::giveBack() {
  // Cleared before the checks: if there is nowhere to return to, the debt lapses and is not tried
  // again at the next activation.
  owed = false;
  if (!previous || hasTerminated(*previous)) return;
  application_.yieldActivation(previous->pid);
  bool activated = application_.activateApplication(previous->pid);
  log({{"focus", activated ? "returned" : "refused"}, {"link", link}, {"to", identifierOf(*previous)}, {"pid", previous->pid}});
}

}  // namespace launcher
