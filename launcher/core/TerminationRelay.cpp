/*
 * Answers the desktop's open, reopen and quit requests by handing them to the links and the
 * supervisor. A quit passes from shouldTerminate through the reason check and, unless the session
 * is ending, the dialog. It then ends either as a cancelled record in the death log or as a
 * confirmed event for the supervisor.
 */
#include "launcher/core/TerminationRelay.h"

#include <csignal>

#include "launcher/core/DeathLog.h"

namespace launcher {

desktop::Alert quitAlertFor(const std::string& name) {
  desktop::Alert alert;
  alert.message = "Quit " + name + "?";
  alert.informativeText = "Every window and helper process of " + name + " will close.";
  alert.buttons = {"Quit", "Cancel"};
  return alert;
}

std::string applicationName(const Fixed& fixed) {
  if (auto name = base::stringMember(fixed.info, "CFBundleDisplayName")) return *name;
  if (auto name = base::stringMember(fixed.info, "CFBundleName")) return *name;
  return fixed.executableName;
}

TerminationRelay::TerminationRelay(const Fixed& fixed, ChildLife& life, desktop::Desktop& application,
                                   Supervisor& supervisor, Links& links)
    : fixed_(fixed), life_(life), application_(application), supervisor_(supervisor), links_(links) {}

void TerminationRelay::openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender) {
  links_.openURLs(urls, sender);
}

bool TerminationRelay::shouldHandleReopen(bool) {
  if (reopened) reopened();
  supervisor_.reopen();
  return false;
}

bool TerminationRelay::quitIsForTheSession(std::optional<uint32_t> reason) {
  return reason && sessionQuitReasons.count(*reason) > 0;
}

bool TerminationRelay::confirmsTheQuit() {
  desktop::Alert alert = quitAlertFor(applicationName(fixed_));
  application_.setActivationPolicy(desktop::ActivationPolicy::accessory);
  application_.activateIgnoringOtherApps();
  size_t chosen = application_.runModalAlert(alert);
  application_.setActivationPolicy(desktop::ActivationPolicy::prohibited);
  // The index follows the order of the buttons in quitAlertFor, 0 for "Quit" and 1 for "Cancel";
  // swapping them there would turn a cancel into a quit.
  return chosen == 0;
}

desktop::ApplicationDelegate::TerminateReply TerminationRelay::shouldTerminate(std::optional<uint32_t> reason) {
  // Without a running child there is no end to wait for; this is the one path that lets the
  // desktop terminate at once.
  if (!life_.running()) return TerminateReply::now;
  pid_t shell = life_.pid();
  // The left side is tested first, so a session quit shows no dialog; an absent reason counts as
  // the user's and does.
  bool confirmed = quitIsForTheSession(reason) || confirmsTheQuit();
  if (!confirmed) {
    append({{"kind", "quit-cancelled"}, {"shell", shell}}, deathLog(fixed_, shell));
    return TerminateReply::cancel;
  }
  supervisor_.supervise(ChildEvent::quitConfirmed);
  return TerminateReply::cancel;
}

}  // namespace launcher
