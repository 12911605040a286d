// The running-apps watch: on {"watch": "apps"} the child gets a snapshot of
// the running applications and the on-screen window stack, and from then on
// a fresh one whenever applications launch, quit, activate, hide or unhide.
// A burst of such notifications gives one snapshot, sent on the next turn of
// the main queue.
//
//   {"apps": [{"bundle", "name", "path", "pid", "policy", "active"}, …],
//    "windows": [[pid, layer], …]}
//
// Applications without a bundle identifier, and terminated ones, are left
// out of "apps"; "name" falls back to the bundle identifier and "path" to
// "". "windows" lists every on-screen window front to back, with 0 for a
// missing owner and -1 for a missing layer.
#pragma once

#include <memory>
#include <optional>
#include <sys/types.h>
#include <vector>

#include "base/Json.h"
#include "base/Loop.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/MessageStream.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

// The snapshot message; `front` is the front application's pid, -1 for none.
base::Json appsSnapshot(const std::vector<desktop::Application>& applications, pid_t front,
                        const std::vector<desktop::Window>& windows);

class AppsWatch : public std::enable_shared_from_this<AppsWatch> {
 public:
  AppsWatch(desktop::Desktop& desktop, base::Loop& mainQueue, ChildLife& life)
      : desktop_(desktop), mainQueue_(mainQueue), life_(life) {}
  // Exactly {"watch": "apps"}.
  ChildMessageMatchers matchers();
  // On every request: the first one starts watching; each sends a snapshot.
  void start();
  // One snapshot on the main queue, unless one is already owed.
  void soon();
  // A snapshot now.
  void send();
  bool watching() const { return watching_; }

 private:
  desktop::Desktop& desktop_;
  base::Loop& mainQueue_;
  ChildLife& life_;
  bool watching_ = false;
  bool owed_ = false;
};

}  // namespace launcher
