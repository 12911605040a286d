// The badge: a short text label flashed over the front window of any
// process, in a small rounded translucent pill near the window's top centre
// that never takes focus or clicks and floats above ordinary windows.
//
//   {"badge": {"pid": 4242, "text": "Copied", "ms": 600}}
//
// The pill is at most `badgeSize` (150 x 34), centred horizontally, its top
// edge `badgeTopInset` (52) below the window's top, or at the bottom of a
// window too short for that. It hides `ms` milliseconds after the latest
// badge; a newer badge keeps it up for its own full time. Without an
// on-screen window for the pid, or without a screen, nothing is shown.
//
// "--badge-plan '<message>'" prints where the badge would go, without
// showing it (see `badgePlan`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/Json.h"
#include "base/Loop.h"
#include "launcher/core/Fixed.h"
#include "launcher/core/MessageStream.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

// Values of the badge, created with the plan flag at start-up.
inline const std::string badgePlanFlag = "--badge-plan";
inline constexpr struct {
  double width = 150;
  double height = 34;
} badgeSize;
inline constexpr double badgeTopInset = 52;

struct Badge {
  pid_t pid = 0;  // greater than 0
  std::string text;
  int64_t ms = 600;
};

// The badge a message holds: "badge" is an object whose "pid" is a number
// with an integral part greater than 0 that fits a process id; "text" a
// string (default ""), "ms" a number taken as an integer (default 600, also
// when it is not a number). Absent otherwise.
std::optional<Badge> badgeOf(const base::Json& message);
// The same badge as the JSON object {"pid", "text", "ms"} that travels from
// the reader of the child's output to the main queue, and back.
base::Json jsonOf(const Badge& badge);
std::optional<Badge> badgeFromJson(const base::Json& json);

// The bounds (window-server space) of the frontmost on-screen window of
// `pid` on layer 0 with a positive width and height.
std::optional<desktop::Rect> frontWindowOf(const std::vector<desktop::Window>& windows, pid_t pid);

// The badge rectangle inside window rectangle `window`, same space.
desktop::Rect badgeFrame(const desktop::Rect& window);

// {"x", "y", "width", "height"} (integral values as integers), or null.
base::Json rectRow(const std::optional<desktop::Rect>& rect);

// The one line "--badge-plan" prints (sorted keys, line feed included), or
// absent when `argument` is not a JSON object holding a valid badge.
// `windows` gives the on-screen window list when asked.
std::optional<std::string> badgePlan(const std::string& argument,
                                     const std::function<std::vector<desktop::Window>()>& windows);

class BadgeOwner {
 public:
  BadgeOwner(desktop::Desktop& desktop, base::Loop& mainQueue) : desktop_(desktop), mainQueue_(mainQueue) {}
  // The child's badges, while `drawsTheChildsMenu` (none otherwise).
  ChildMessageMatchers matchers(const Fixed& fixed);
  // Main thread.
  void show(const Badge& badge);
  uint64_t generation() const { return generation_; }

 private:
  void made();

  desktop::Desktop& desktop_;
  base::Loop& mainQueue_;
  bool panelMade_ = false;
  uint64_t generation_ = 0;
  std::unique_ptr<base::Timer> hide_;  // the latest badge's; earlier ones could only find a newer generation
};

}  // namespace launcher
