// The status item for panels that have no StatusNotifierItem host but an
// XEmbed system tray (the owner of _NET_SYSTEM_TRAY_S<screen>): a small
// window docked into the tray, showing the button's image (or the first
// letter of its title). A click on it pops the application's menu up at
// the pointer (the caller's popUp). When the tray goes away the icon is
// undocked; the caller may dock it again when a tray comes back.
#pragma once

#include <functional>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/X11Connection.h"

namespace desktop::x11 {

class TrayIcon {
 public:
  TrayIcon(Connection& x, std::function<void(int x, int y)> clicked);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Whether a tray runs on the screen now.
  static bool trayRuns(Connection& x);
  // Asks the tray to take the icon; false when there is no tray.
  bool dock();
  bool docked() const { return docked_; }
  void setButton(const StatusButton& button);
  xcb_window_t window() const { return window_; }

 private:
  void draw();
  void onEvent(const xcb_generic_event_t& event);

  Connection& x_;
  std::function<void(int, int)> clicked_;
  int listener_ = 0;
  xcb_window_t window_ = XCB_NONE;
  xcb_window_t tray_ = XCB_NONE;
  bool docked_ = false;
  int size_ = 22;
  StatusButton button_;
};

}  // namespace desktop::x11
