// The application's menu popped up on X: an override-redirect window drawn
// with cairo, holding the pointer and the keyboard while it is open.
//
// Submenus open inline: a submenu row is a heading (it has no action) with
// its items indented below it. A click (press and release) on an enabled
// row picks it; Up and Down move between enabled rows, Return picks, Escape
// or a click elsewhere closes the menu without a pick.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/X11Connection.h"
#include "platform/desktop/X11Keys.h"
#include "platform/desktop/X11Screens.h"

namespace desktop::x11 {

class PopUpMenu {
 public:
  using Picked = std::function<void(const MenuItem& item)>;
  PopUpMenu(Connection& x, Keyboard& keyboard);
  ~PopUpMenu();
  PopUpMenu(const PopUpMenu&) = delete;
  PopUpMenu& operator=(const PopUpMenu&) = delete;

  // Opens `menu` with its top-left corner at a root point, moved as needed
  // to stay on `monitor`. A menu that is open closes first.
  void open(const Menu& menu, int x, int y, const RootRect& monitor, Picked picked);
  void close();
  bool isOpen() const { return window_ != XCB_NONE; }
  xcb_window_t window() const { return window_; }

  // One drawn row; a heading or separator has no item to pick.
  struct Row {
    const MenuItem* item = nullptr;
    bool separator = false;
    int depth = 0;
    int top = 0;
    int height = 0;
    bool pickable() const { return item && !item->separator && item->enabled && item->pickable; }
  };
  const std::vector<Row>& rows() const { return rows_; }
  int width() const { return width_; }

 private:
  void layOut(const std::vector<MenuItem>& items, int depth);
  void measure();
  void draw();
  int rowAt(int y) const;
  void move(int step);
  void pick(int row);
  void onEvent(const xcb_generic_event_t& event);
  void onKey(const xcb_key_press_event_t& key);

  Connection& x_;
  Keyboard& keyboard_;
  int listener_ = 0;
  Menu menu_;
  std::vector<Row> rows_;
  int width_ = 0, height_ = 0;
  int iconSpace_ = 0;
  xcb_window_t window_ = XCB_NONE;
  int highlighted_ = -1;
  bool pressedInside_ = false;
  Picked picked_;
};

}  // namespace desktop::x11
