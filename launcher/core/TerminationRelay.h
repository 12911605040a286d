// The application's delegate: the desktop's requests to open URLs, to
// reopen and to quit, relayed to the child.
//
// A quit is never carried out by the launcher itself. A confirmed quit
// moves the child's state to quitting, which sends the termination signal
// to the child's descendants and to the child, and answers "cancel"; the
// launcher ends when the child ends (supervision then kills whatever of them
// is left and exits 0). A
// quit the user asks for is confirmed with a dialog first; a quit caused by
// the end of the session (log out, restart, shut down) is not.
//
// Records in the death log: {"kind": "quit-cancelled", "shell"} and
// {"kind": "quit-confirmed", "shell", "descendants"}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"
#include "launcher/core/Links.h"
#include "launcher/core/Supervision.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

// Quit reasons that mark the end of the user session: log out, log out
// without asking, the restart and shut-down dialogs, restart, shut down.
inline const std::set<uint32_t> sessionQuitReasons = {
    desktop::fourCharCode("logo"), desktop::fourCharCode("rlgo"), desktop::fourCharCode("rrst"),
    desktop::fourCharCode("rsdn"), desktop::fourCharCode("rest"), desktop::fourCharCode("shut")};

// The texts of the quit confirmation for an application called `name`.
desktop::Alert quitAlertFor(const std::string& name);
// "CFBundleDisplayName", else "CFBundleName", else the process name.
std::string applicationName(const Fixed& fixed);

class TerminationRelay : public desktop::ApplicationDelegate {
 public:
  TerminationRelay(const Fixed& fixed, ChildLife& life, desktop::Desktop& application, Supervisor& supervisor,
                   Links& links);

  // The user reopened the application: the focus-return service's cue.
  std::function<void()> reopened;

  void openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender) override;
  // Clears the focus owed back, pops the menu up when it is armed to, else
  // asks the child to reopen. Always false: the desktop does nothing more.
  bool shouldHandleReopen(bool hasVisibleWindows) override;
  TerminateReply shouldTerminate(std::optional<uint32_t> reason) override;

  static bool quitIsForTheSession(std::optional<uint32_t> reason);
  // Shows the dialog in front (accessory policy while it shows, prohibited
  // after); true when "Quit" was chosen.
  bool confirmsTheQuit();

 private:
  const Fixed& fixed_;
  ChildLife& life_;
  desktop::Desktop& application_;
  Supervisor& supervisor_;
  Links& links_;
};

}  // namespace launcher
