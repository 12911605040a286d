// The host socket: when a desktop host draws the application's menu
// (`hosted`), it reaches back into the application through the Unix socket
// `menu.sock` in the per-user folder, one JSON object per line each way.
// Every request line gets exactly one reply line:
//
//   not JSON, or not an object          {"error": "not-json"}
//   {"refresh": true}                   {"refreshed": b}: `menu.json` rewritten (false before the first menu)
//   {"url": u}, u in one of our schemes {"delivered": u, "shell": child pid or null}
//     (at most 32768 bytes)             otherwise {"error": "url-scheme-not-mine", "url": u}
//   {"invoke": id, "title": t}          {"invoked": id, "title": t} once the row was sent to the child,
//                                       {"error": "shell-not-listening", "id": id} when it could not be,
//                                       {"error": "invoke-row-changed", "id": id, "title": current or null}
//                                       when the row is gone or its title is not t
//   anything else                       {"error": "unknown-request"}
//
// The socket is opened when the child draws its first menu, in an
// owner-only folder, owner-only itself, and a peer running as another
// user is refused. It runs on the main queue and never waits for a peer:
// replies to a peer that does not read are held (and its further requests
// left unread) until it does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/LineServer.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"
#include "launcher/desktop/MenuOwner.h"

namespace launcher {

class HostSocket {
 public:
  // `arrived` receives the URLs a host hands over (the URL receiver).
  HostSocket(const Fixed& fixed, const ChildLife& life, MenuOwner& menuOwner,
             std::function<void(const std::string& url)> arrived);
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  // On the first menu of a hosted application whose child draws its menu:
  // opens the host socket (once it listens, never again) and logs
  // "host-listening".
  void listenOnceTheChildDraws();
  // Opens the listening socket at `menuSocketPath` (clearing a dead one
  // first) and keeps it as `hostListener`; false when that fails.
  bool listenForTheHost();
  bool listening() const { return hostListener_ != nullptr; }

  // Evaluates one request line, with its side effects (publishing, sending a
  // row to the child, receiving a URL).
  base::Json answer(std::string_view line);

 private:
  const Fixed& fixed_;
  const ChildLife& life_;
  MenuOwner& menuOwner_;
  std::function<void(const std::string& url)> arrived_;
  std::unique_ptr<base::LineServer> hostListener_;  // it keeps its connections
};

}  // namespace launcher
