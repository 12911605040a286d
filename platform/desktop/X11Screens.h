// Screens on X and the three coordinate spaces: the root window's (origin
// at the top left of the whole X screen), the window server's of the
// Desktop interface (origin at the top left of the first screen, y down)
// and screen space (origin at the bottom left of the first screen, y up).
// The first screen is the primary monitor, which carries the panels.
#pragma once

#include <vector>

#include "platform/desktop/Desktop.h"

namespace desktop::x11 {

class Connection;

// A rectangle in root-window coordinates.
struct RootRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RootRect&) const = default;
};

// The monitors, the primary one first (RandR 1.5), or the root window
// alone on a server without them.
std::vector<RootRect> monitorsOf(Connection& x);

// Conversions relative to the first monitor.
class Spaces {
 public:
  explicit Spaces(RootRect first) : first_(first) {}
  Rect windowServer(const RootRect& rect) const;
  Rect screen(const RootRect& rect) const;
  Point screenPoint(int rootX, int rootY) const;
  // A screen-space frame back in root coordinates (rounded to pixels).
  RootRect root(const Rect& screenFrame) const;
  // A screen-space point in root coordinates.
  void rootPoint(Point point, int* x, int* y) const;

 private:
  RootRect first_;
};

}  // namespace desktop::x11
