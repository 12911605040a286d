// The launcher's state, owned here and handed to every part by reference:
// what start-up fixes (`Fixed`), the child's life (`ChildLife`), the child's
// message matchers, and the services lent to the child. `run` (Startup.cpp)
// makes one `Launcher` and never returns; the program ends through `leave`,
// so nothing here is ever destroyed while another thread could read it.
#pragma once

#include <memory>
#include <vector>

#include "launcher/app/HostSocket.h"
#include "launcher/app/URLRelay.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"
#include "launcher/core/Links.h"
#include "launcher/core/MessageStream.h"
#include "launcher/core/RemoteSessions.h"
#include "launcher/core/Supervision.h"
#include "launcher/core/TerminationRelay.h"
#include "launcher/desktop/AppsWatch.h"
#include "launcher/desktop/Badge.h"
#include "launcher/desktop/FocusReturn.h"
#include "launcher/desktop/HotKeys.h"
#include "launcher/desktop/MenuOwner.h"
#include "launcher/desktop/PanelHost.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

// The services, in the order start-up makes them; each lives until the
// process ends.
struct Services {
  std::unique_ptr<RemoteSessions> remoteSessions;     // 4
  std::unique_ptr<Supervisor> supervisor;             // 11
  std::unique_ptr<desktop::Desktop> application;      // 16
  std::unique_ptr<FocusReturn> focusReturn;           // 15, once the application exists
  std::unique_ptr<Links> links;                       // 16: the URL receiver and the file service
  std::unique_ptr<TerminationRelay> relay;            // 16: the application's delegate
  std::unique_ptr<URLRelay> urlRelay;                 // 16, with URL schemes: URLs from a second launcher
  std::unique_ptr<MenuOwner> menuOwner;               // 20
  std::unique_ptr<HostSocket> hostSocket;             // 20: listens from the first menu on
  std::unique_ptr<BadgeOwner> badgeOwner;             // 22
  std::unique_ptr<HotKeyOwner> hotKeyOwner;           // 23, when `piped` and hot keys are declared
  std::unique_ptr<PanelHost> panelHost;               // 24
  std::unique_ptr<ChildHotKeys> childHotKeys;         // 24, when `childOwnsHotKeys`
  std::shared_ptr<AppsWatch> appsWatch;               // 24
};

struct Launcher {
  Fixed fixed;
  std::vector<HotKey> declaredHotKeys;  // 3
  ChildLife life;
  // Tested in this order; the first that matches takes the message.
  ChildMessageMatchers childMessages;
  Services services;
};

// The services' matchers in the order that decides which takes a message:
// panel, hot keys, watch apps, menu, pop-up, badge, focus replies, link
// reply. Services that do not exist (or do not take messages in this
// application) add none.
ChildMessageMatchers childMessageMatchers(Services& services, const Fixed& fixed);

}  // namespace launcher
