/*
 * Lists the monitors and converts rectangles and points between the root window's coordinates and
 * two spaces tied to the first monitor. Spaces holds only that monitor's rectangle, so a new one
 * is needed when it changes. The conversions to y-up space subtract from the monitor's bottom
 * edge.
 */
#include "platform/desktop/X11Screens.h"

#include <cmath>

#include <xcb/randr.h>

#include "platform/desktop/X11Connection.h"

namespace desktop::x11 {

std::vector<RootRect> monitorsOf(Connection& x) {
  std::vector<RootRect> monitors;
  if (x.hasRandr()) {
    auto cookie = xcb_randr_get_monitors(x.xcb(), x.root(), 1);
    Owned<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(x.xcb(), cookie, nullptr));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        RootRect rect{it.data->x, it.data->y, it.data->width, it.data->height};
        if (rect.width <= 0 || rect.height <= 0) continue;
        // The primary goes to the front, while the others keep the server's order.
        if (it.data->primary) monitors.insert(monitors.begin(), rect);
        else monitors.push_back(rect);
      }
    }
  }
  // Also covers a failed reply and a list with only empty monitors. Without a screen the result is
  // empty.
  if (monitors.empty() && x.screen())
    monitors.push_back({0, 0, x.screen()->width_in_pixels, x.screen()->height_in_pixels});
  return monitors;
}

Rect Spaces::windowServer(const RootRect& rect) const {
  return Rect{double(rect.x - first_.x), double(rect.y - first_.y), double(rect.width), double(rect.height)};
}

// The origin of a y-up rectangle is its bottom edge: on a 1920x1080 monitor at 0,0, a rectangle
// with y 50 and height 200 gets y = 1080 - 250 = 830.
Rect Spaces::screen(const RootRect& rect) const {
  return Rect{double(rect.x - first_.x), double(first_.y + first_.height - (rect.y + rect.height)),
              double(rect.width), double(rect.height)};
}

Point Spaces::screenPoint(int rootX, int rootY) const {
  return Point{double(rootX - first_.x), double(first_.y + first_.height - rootY)};
}

// Undoes screen: y 830 and height 200 give 1080 - 1030 = 50.
RootRect Spaces::root(const Rect& frame) const {
  return RootRect{int(std::lround(frame.x)) + first_.x,
                  first_.y + first_.height - int(std::lround(frame.y + frame.height)),
                  int(std::lround(frame.width)), int(std::lround(frame.height))};
}

void Spaces::rootPoint(Point point, int* x, int* y) const {
  *x = int(std::lround(point.x)) + first_.x;
  *y = first_.y + first_.height - int(std::lround(point.y));
}

}  // namespace desktop::x11
