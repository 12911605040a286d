/*
 * Checks the command line of the login and badge-plan modes and passes on what is valid; the
 * hot-key plan gets its command line unchecked. Wrong arguments end in a usage line on standard
 * error and status 1, while a badge plan is printed on standard output with status 0.
 */
#include "launcher/app/Modes.h"

#include <string>

#include "base/Loop.h"
#include "launcher/core/LoginItems.h"
#include "launcher/core/Leave.h"
#include "launcher/desktop/Badge.h"
#include "launcher/desktop/HotKeys.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

namespace {

[[noreturn]] void usage(const std::string& line) {
  base::writeAll(2, line);
  leave(1);
}

}  // namespace

void loginMode(const Fixed& fixed) {
  const std::vector<std::string>& commandLine = fixed.commandLine;
  // The command line leaves out the program name, so two entries are the flag and its value. A
  // bundle without an identifier ends in the usage line too.
  bool valid = commandLine.size() == 2 &&
               (commandLine[1] == "on" || commandLine[1] == "off" || commandLine[1] == "status") &&
               base::stringMember(fixed.infoList, "CFBundleIdentifier").has_value();
  if (!valid) usage("usage: --login on|off|status\n");
  runTheLoginMode(fixed);
}

void hotKeyPlanMode(const Fixed& fixed, const std::vector<HotKey>& declaredHotKeys) {
  runTheHotKeyPlan(declaredHotKeys, fixed.commandLine);
}

void badgePlanMode(const Fixed& fixed) {
  const std::vector<std::string>& commandLine = fixed.commandLine;
  if (commandLine.size() == 2) {
    // The desktop is only looked at: no application object exists yet.
    auto windows = [] { return desktop::inspectDesktop(base::Loop::main())->onScreenWindows(); };
    // An absent plan falls through to the usage line, as a wrong argument count does.
    if (auto line = badgePlan(commandLine[1], windows)) {
      base::writeAll(1, *line);
      leave(0);
    }
  }
  usage("usage: --badge-plan '{\"badge\":{\"pid\":<pid>,\"text\":<text>,\"ms\":<ms>}}'\n");
}

}  // namespace launcher
