// The desktop services of start-up, steps 14 to 24: the application object
// and everything the launcher lends its child, made in the order of their
// steps and wired to each other and to supervision.
#pragma once

#include "launcher/app/Launcher.h"

namespace launcher {

// Steps 14 to 19: the links log, focus return, the application object with
// its delegate, the URL receiver and the file service, the display watch,
// the host values and the front application's observer.
void startTheDesktop(Launcher& launcher);

// Steps 20 to 24: the menu owner and the host socket, the reopen signals,
// the badge owner, the child's reader and end handler, the hot-key owners,
// the panel host and the apps watch; then the child's message matchers.
void startTheServices(Launcher& launcher);

}  // namespace launcher
