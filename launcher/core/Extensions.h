// Where the launcher's services plug into the core.
//
// The core (start-up, runtime, child, message stream, supervision) calls the
// services only through the hooks below and through the numbered steps of
// Startup.cpp, where each service creates its values and objects. A service
// lands by:
//   1. creating its values at its step in Startup.cpp (the steps name them);
//   2. registering the handlers of the child-message rows it serves in
//      `childMessages`, before the child starts (step 27);
//   3. filling the supervision hooks it owns in `supervisionHooks`;
//   4. writing to the child with `tellTheChild` (MessageStream.h), logging
//      with `deathLog`/`append` (DeathLog.h), and reading the process-wide
//      values of Values.h.
//
// Rows of the child-message table (tested in this order; the first that
// matches consumes the message). A row whose handler is empty does not
// match, so the message falls through to later rows and finally to ordinary
// output. Handlers run on the main queue, in arrival order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Json.h"
#include "launcher/core/Values.h"

namespace launcher {

struct ChildMessageHandlers {
  // 1. `hostsTheChildsPanel` and "panel" is an object: the panel object.
  std::function<void(base::Json panel)> panel;
  // 2. `childOwnsHotKeys` and "hotkeys" is an array of objects: the array.
  std::function<void(base::Json rows)> hotKeys;
  // 3. exactly one member, "watch", equal to "apps".
  std::function<void()> watchApps;
  // 4. `drawsTheChildsMenu` and "menu" is an array of objects: the array.
  std::function<void(base::Json rows)> menu;
  // 5. `drawsTheChildsMenu` and exactly one member, "popUp", equal to true.
  std::function<void()> popUp;
  // 6. `drawsTheChildsMenu` and `badgeOf(message)` yields a badge. `badgeOf`
  //    runs on the reader thread: it may read only values fixed at start-up.
  //    `showBadge` gets its result on the main queue.
  std::function<std::optional<base::Json>(const base::Json& message)> badgeOf;
  std::function<void(base::Json badge)> showBadge;
  // 7. exactly one member, "focus", equal to "replies".
  std::function<void()> focusReplies;
  // 8. "url" is a string and "result" or "error" is present: the url, the
  //    "focus" string and the "panel" integer (32-bit) when present. The
  //    line is copied to standard output as well, handler or not.
  std::function<void(std::string url, std::optional<std::string> focus, std::optional<int32_t> panel)> linkReplied;
  // 9. everything else is copied to standard output.
};
inline ChildMessageHandlers childMessages;

struct SupervisionHooks {
  // When the child ends and `hostsTheChildsPanel`: close every hosted panel.
  std::function<void()> closePanels;
  // After a replacement child started, each held URL delivery is handed
  // here in order (the links service writes it with "ready" false).
  std::function<void(const HeldDelivery& delivery)> replayHeld;
};
inline SupervisionHooks supervisionHooks;

struct DeliveryHooks {
  // A URL in one of the application's schemes that a host handed over on
  // the host socket: received as if it came from the system, with no sender
  // event and no link file (the URL receiver's `arrived`).
  std::function<void(const std::string& url)> arrived;
};
inline DeliveryHooks deliveryHooks;

// The focus-return service, told by the core what it needs to know.
struct FocusHooks {
  // A URL in one of the application's schemes was just delivered (or held).
  std::function<void(const std::string& link)> linkArrived;
  // The user reopened the application.
  std::function<void()> reopened;
};
inline FocusHooks focusHooks;

}  // namespace launcher
