/*
 * Flashes a short label over a process's front window. A message is checked by badgeOf() in the
 * matcher, carried as JSON to the handler, checked again there and passed to show(), which finds
 * the window, places the pill, creates the panel on first use and starts the hide timer.
 * badgePlan() takes the same parsing and geometry but only returns the result as a line of JSON. A
 * generation number ties a hide timer to the badge that started it.
 */
#include "launcher/desktop/Badge.h"

#include <climits>
#include <cmath>

#include "launcher/core/DeathLog.h"

namespace launcher {

namespace {

// The integral part of a JSON number (booleans are not numbers), clamped to
// int64; absent for anything else.
std::optional<int64_t> integralPart(const base::Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  // Must come before the signed case, which unsigned values satisfy as well: a value above
  // INT64_MAX would not survive being read as int64.
  if (value->is_number_unsigned()) {
    uint64_t n = value->get<uint64_t>();
    return n > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(n);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  // 4242.9 becomes 4242. The limits sit just inside the int64 range (about 9.22e18), because
  // casting a double outside that range is undefined.
  double n = std::trunc(value->get<double>());
  if (n >= 9.2e18) return INT64_MAX;
  if (n <= -9.2e18) return INT64_MIN;
  return int64_t(n);
}

const base::Json* member(const base::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::optional<Badge> badgeOf(const base::Json& message) {
  const base::Json* body = base::objectMember(message, "badge");
  if (!body) return std::nullopt;
  // A pid too large for a process id is refused rather than wrapped around
  // onto some other process.
  auto pid = integralPart(member(*body, "pid"));
  if (!pid || *pid <= 0 || *pid > INT32_MAX) return std::nullopt;
  Badge badge;
  badge.pid = pid_t(*pid);
  badge.text = base::stringMember(*body, "text").value_or("");
  badge.ms = integralPart(member(*body, "ms")).value_or(600);
  return badge;
}

base::Json jsonOf(const Badge& badge) { return {{"pid", badge.pid}, {"text", badge.text}, {"ms", badge.ms}}; }

// Wraps the object as a message again, so the way back goes through the same checks as the way in.
std::optional<Badge> badgeFromJson(const base::Json& json) { return badgeOf({{"badge", json}}); }

std::optional<desktop::Rect> frontWindowOf(const std::vector<desktop::Window>& windows, pid_t pid) {
  for (const desktop::Window& window : windows) {
    // A missing owner or layer compares unequal to any value, so such a window is skipped. The
    // list runs front to back, which makes the first match the frontmost.
    if (window.ownerPid != pid || window.layer != desktop::kNormalWindowLevel || !window.bounds) continue;
    if (window.bounds->width > 0 && window.bounds->height > 0) return window.bounds;
  }
  return std::nullopt;
}

desktop::Rect badgeFrame(const desktop::Rect& r) {
  // An 800 x 600 window at (100, 50) gives a 150 x 34 pill at x = 100 + 325 = 425, y = 50 + 52 =
  // 102. In a window 60 high the inset is 60 - 34 = 26, so the bottom edges meet. A window smaller
  // than the pill shrinks it.
  double width = std::min(r.width, badgeSize.width);
  double height = std::min(r.height, badgeSize.height);
  return {r.x + (r.width - width) * 0.5, r.y + std::min(r.height - height, badgeTopInset), width, height};
}

base::Json rectRow(const std::optional<desktop::Rect>& rect) {
  if (!rect) return nullptr;
  return {{"x", numberJson(rect->x)},
          {"y", numberJson(rect->y)},
          {"width", numberJson(rect->width)},
          {"height", numberJson(rect->height)}};
}

std::optional<std::string> badgePlan(const std::string& argument,
                                     const std::function<std::vector<desktop::Window>()>& windows) {
  auto message = base::parseJsonObject(argument);
  if (!message) return std::nullopt;
  auto badge = badgeOf(*message);
  if (!badge) return std::nullopt;
  // The window list is asked for only once the message has proved valid.
  auto window = frontWindowOf(windows(), badge->pid);
  base::Json plan = {
      {"badge", window.has_value()},
      {"pid", badge->pid},
      {"ms", badge->ms},
      {"nonactivating", true},
      {"ignoresMouseEvents", true},
      {"window", rectRow(window)},
      {"frame", window ? rectRow(badgeFrame(*window)) : base::Json(nullptr)},
  };
  return base::compact(plan) + "\n";
}

void BadgeOwner::made() {
  if (panelMade_) return;
  desktop::BadgeLook look;
  look.width = badgeSize.width;
  look.height = badgeSize.height;
  look.level = desktop::kStatusWindowLevel;
  look.collectionBehavior = 1 | 8 | 64;  // all spaces, transient, ignores window cycling
  look.backgroundAlpha = 0.78;
  look.cornerRadius = badgeSize.height / 2;
  look.fontSize = 14;
  look.fontWeight = desktop::kFontWeightSemibold;
  look.labelHeight = 18;
  desktop_.makeBadgePanel(look);
  panelMade_ = true;
}

void BadgeOwner::show(const Badge& badge) {
  auto window = frontWindowOf(desktop_.onScreenWindows(), badge.pid);
  // Returning here leaves an earlier badge and its timer as they were.
  if (!window) return;
  std::vector<desktop::Rect> screens = desktop_.screens();
  if (screens.empty()) return;
  desktop::Rect f = badgeFrame(*window);
  // Window-server space (top-left origin) to screen space (bottom-left).
  desktop::Rect frame{f.x, screens.front().height - f.maxY(), f.width, f.height};
  made();
  desktop_.showBadgePanel(badge.text, frame);
  uint64_t shown = ++generation_;
  // A negative time becomes 0 and a huge one stops at INT32_MAX milliseconds, about 24 days.
  double seconds = double(std::clamp<int64_t>(badge.ms, 0, INT32_MAX)) / 1000;
  hide_ = base::delay(mainQueue_, seconds, [this, shown] {
    if (generation_ == shown) desktop_.hideBadgePanel();
  });
}

ChildMessageMatchers BadgeOwner::matchers(const Fixed& fixed) {
  if (!fixed.drawsTheChildsMenu) return {};
  auto match = [](const base::Json& message) -> std::optional<base::Json> {
    if (auto badge = badgeOf(message)) return jsonOf(*badge);
    return std::nullopt;
  };
  return {{"badge", match, [this](base::Json json) {
             if (auto badge = badgeFromJson(json)) show(*badge);
           }}};
}

}  // namespace launcher
