// Applications and windows of an X desktop, as its window manager
// publishes them (EWMH): the managed windows (_NET_CLIENT_LIST, and
// _NET_CLIENT_LIST_STACKING for their order), the active one
// (_NET_ACTIVE_WINDOW), each window's process (_NET_WM_PID, else the
// X-Resource extension) and state.
//
// An application is the set of managed windows of one process. It is named
// by its desktop id when one is known (_GTK_APPLICATION_ID,
// _KDE_NET_WM_DESKTOP_FILE, or a desktop entry whose StartupWMClass is the
// window's class), else by its WM_CLASS class. Windows of the launcher's
// own process make up the launcher's application, which is always listed
// (last), windows or not.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/DesktopEntries.h"
#include "platform/desktop/X11Connection.h"
#include "platform/desktop/X11Screens.h"

namespace desktop::x11 {

class Ewmh {
 public:
  using Notify = std::function<void(Notification notification, const Application& application)>;
  // `notify` empty: only answers questions (nothing is watched).
  Ewmh(Connection& x, pid_t ownPid, std::string ownBundleIdentifier, Notify notify);
  ~Ewmh();
  Ewmh(const Ewmh&) = delete;
  Ewmh& operator=(const Ewmh&) = delete;

  void setOwnPolicy(ActivationPolicy policy) { ownPolicy_ = policy; }
  Application own() const;

  std::optional<Application> front();
  bool ownIsActive();
  std::vector<Application> running();
  std::optional<Application> applicationOf(pid_t pid);
  // Front to back, in window-server space.
  std::vector<Window> onScreenWindows(const Spaces& spaces);
  // Asks the window manager to activate the application's front window.
  // False when the application has no window (or is not running).
  bool activate(pid_t pid);

 private:
  struct Client {
    pid_t pid = 0;
    std::string key;  // "pid:<pid>", or "class:<name>" when the process is unknown
    Application application;
    bool hidden = false;
    bool normal = true;  // an ordinary window (not a dock, a desktop...)
    bool desktopElement = false;
    int layer = kNormalWindowLevel;
    uint32_t workspace = 0xFFFFFFFF;
  };
  struct Snapshot {
    std::vector<std::string> order;
    std::map<std::string, Application> applications;
  };

  Client& client(xcb_window_t window);
  void identify(xcb_window_t window, Client& client);
  void readState(xcb_window_t window, Client& client);
  pid_t pidOf(xcb_window_t window);
  std::vector<xcb_window_t> clientList();
  xcb_window_t activeWindow();
  Snapshot snapshot();
  std::optional<Application> applicationOfWindow(xcb_window_t window);
  std::string frontKey();

  void onEvent(const xcb_generic_event_t& event);
  void clientsChanged();
  void activeChanged();
  void tell(Notification notification, const Application& application);

  Connection& x_;
  pid_t ownPid_;
  std::string ownBundleIdentifier_;
  ActivationPolicy ownPolicy_ = ActivationPolicy::regular;
  Notify notify_;
  int listener_ = 0;
  DesktopEntries entries_;
  std::map<xcb_window_t, Client> clients_;
  Snapshot last_;
  std::string lastFront_;
};

}  // namespace desktop::x11
