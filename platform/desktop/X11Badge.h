// The badge panel on X: an override-redirect window (never managed, never
// focused) over everything else, with a 32-bit ARGB visual when the server
// has one so that a compositor shows it translucent, and an empty input
// shape (XFixes) so that clicks pass through to the window below.
//
// Without a compositor the server ignores alpha: the pill then shows as
// opaque black with white text, its rounded ends cut by a bounding shape.
#pragma once

#include <string>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/X11Connection.h"
#include "platform/desktop/X11Screens.h"

namespace desktop::x11 {

class Badge {
 public:
  Badge(Connection& x, const BadgeLook& look);
  ~Badge();
  Badge(const Badge&) = delete;
  Badge& operator=(const Badge&) = delete;

  void show(const std::string& text, const RootRect& frame);
  void hide();
  bool visible() const { return visible_; }
  xcb_window_t window() const { return window_; }

 private:
  void draw();
  void clipCorners(bool clip);
  void onEvent(const xcb_generic_event_t& event);

  Connection& x_;
  BadgeLook look_;
  xcb_window_t window_ = XCB_NONE;
  xcb_colormap_t colormap_ = XCB_NONE;
  xcb_visualtype_t* visual_ = nullptr;
  int listener_ = 0;
  std::string text_;
  RootRect frame_;
  bool visible_ = false;
};

}  // namespace desktop::x11
