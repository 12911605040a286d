#include "launcher/core/TerminationRelay.h"

#include <csignal>

#include "base/Processes.h"
#include "launcher/core/Child.h"
#include "launcher/core/DeathLog.h"
#include "launcher/core/Extensions.h"
#include "launcher/core/Links.h"
#include "launcher/core/Supervision.h"
#include "launcher/core/Values.h"

namespace launcher {

desktop::Alert quitAlertFor(const std::string& name) {
  desktop::Alert alert;
  alert.message = "Quit " + name + "?";
  alert.informativeText = "Every window and helper process of " + name + " will close.";
  alert.buttons = {"Quit", "Cancel"};
  return alert;
}

std::string applicationName() {
  if (auto name = base::stringMember(info, "CFBundleDisplayName")) return *name;
  if (auto name = base::stringMember(info, "CFBundleName")) return *name;
  return executableName;
}

void TerminationRelay::openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender) {
  receiver.openURLs(urls, sender);
}

bool TerminationRelay::shouldHandleReopen(bool) {
  if (focusHooks.reopened) focusHooks.reopened();
  if (reopenMenu && reopenMenu()) return false;
  askTheChildToReopen();
  return false;
}

bool TerminationRelay::quitIsForTheSession(std::optional<uint32_t> reason) {
  return reason && sessionQuitReasons.count(*reason) > 0;
}

bool TerminationRelay::confirmsTheQuit() {
  desktop::Alert alert = quitAlertFor(applicationName());
  application->setActivationPolicy(desktop::ActivationPolicy::accessory);
  application->activateIgnoringOtherApps();
  size_t chosen = application->runModalAlert(alert);
  application->setActivationPolicy(desktop::ActivationPolicy::prohibited);
  return chosen == 0;
}

desktop::ApplicationDelegate::TerminateReply TerminationRelay::shouldTerminate(std::optional<uint32_t> reason) {
  if (!child || !child->running()) return TerminateReply::now;
  pid_t shell = child->pid();
  bool confirmed = quitIsForTheSession(reason) || confirmsTheQuit();
  if (!confirmed) {
    append({{"kind", "quit-cancelled"}, {"shell", shell}}, deathLog(shell));
    return TerminateReply::cancel;
  }
  supervise(ChildEvent::quitConfirmed);
  return TerminateReply::cancel;
}

void installTheRelay() { application->setDelegate(&relay); }

}  // namespace launcher
