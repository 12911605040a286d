// The desktop of an X display (TARNWELL_DESKTOP=x11, the default when
// DISPLAY is set): the same interface as the headless desktop, served by
// the display's window manager, panels and session bus.
//
//   applications, front, windows   EWMH (Ewmh.h); notifications from the
//                                  root window's property changes
//   screens, pointer, keyboard     RandR monitors, the pointer query, the
//                                  server's keyboard description
//   status item and menu           a StatusNotifierItem with a dbusmenu menu
//                                  when a watcher runs on the session bus;
//                                  else an icon in an XEmbed tray when one
//                                  runs; else nothing is shown (the menu is
//                                  still popped up on request)
//   popping the menu up            a menu window of its own (X11PopUpMenu.h)
//   hot keys                       passive key grabs (X11HotKeys.h)
//   badge panel                    an override-redirect overlay (X11Badge.h)
//   alert                          a dialog window of its own (X11Alert.h)
//   display changes                RandR screen-change notifications
//   opening URLs                   xdg-open
//   URL schemes                    the application's desktop entry, the
//                                  default handler of each scheme
//                                  (SchemeHandler.h)
//
// Activation policies have no meaning on X and are only remembered;
// yielding activation does nothing (activation requests are made as a
// pager's, which window managers obey). URL events, reopen and services
// requests have no source on X: a URL in one of the application's schemes
// starts its opener, which hands it to the running application itself.
//
// When the display goes away (the server ends, the connection breaks), the
// session is over: the delegate is asked to terminate with the session
// reason 'logo', as at a logout, so the application ends in order; an
// answer of "now" ends the process at once. Every later call does nothing.
// A delegate set only after the display went away is asked the same, once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/desktop/Desktop.h"
#include "platform/desktop/Ewmh.h"
#include "platform/desktop/Handlers.h"
#include "platform/desktop/SessionBus.h"
#include "platform/desktop/StatusNotifier.h"
#include "platform/desktop/X11Badge.h"
#include "platform/desktop/X11Connection.h"
#include "platform/desktop/X11HotKeys.h"
#include "platform/desktop/X11Keys.h"
#include "platform/desktop/X11PopUpMenu.h"
#include "platform/desktop/XEmbedTray.h"

namespace desktop {

class X11Desktop : public Desktop {
 public:
  // Opens `display` ("" for $DISPLAY). Null, with the reason in `error`,
  // when it cannot be opened. `onlyLooks`: answers questions only (see
  // inspectDesktop).
  static std::unique_ptr<X11Desktop> open(base::Loop& mainQueue, pid_t ownPid, std::string ownBundleIdentifier,
                                          const std::string& display, bool onlyLooks, std::string* error);
  ~X11Desktop() override;

  std::optional<Application> frontApplication() override { return ewmh_->front(); }
  std::vector<Application> runningApplications() override { return ewmh_->running(); }
  std::optional<Application> applicationOf(pid_t pid) override { return ewmh_->applicationOf(pid); }

  std::vector<Window> onScreenWindows() override;
  std::vector<Rect> screens() override;
  Point pointerLocation() override;
  KeyboardType keyboardType() override { return keyboard_->type(); }

  ActivationPolicy activationPolicy() override { return policy_; }
  void setActivationPolicy(ActivationPolicy policy) override;
  bool isActive() override { return ewmh_->ownIsActive(); }
  void activateIgnoringOtherApps() override { ewmh_->activate(ownPid_); }
  void yieldActivation(pid_t) override {}
  bool activateApplication(pid_t pid) override { return ewmh_->activate(pid); }

  int observe(Notification notification, Observer observer) override {
    return observers_.add(notification, std::move(observer));
  }
  void removeObserver(int token) override { observers_.remove(token); }

  void setMenu(const Menu& menu) override;
  void setMenuHandler(MenuHandler* handler) override;
  void popUpMenu(Point at) override;
  void createStatusItem(const std::string& autosaveName) override;
  bool hasStatusItem() override { return statusItem_; }
  void setStatusButton(const StatusButton& button) override;
  bool hasSymbol(const std::string& name) override;

  HotKeyRegistration registerHotKey(uint32_t keyCode, uint32_t modifiers, HotKeyID id, uint32_t options) override;
  int32_t unregisterHotKey(HotKeyHandle handle) override { return hotKeys_->remove(handle); }
  int addHotKeyHandler(HotKeyPressedHandler handler) override { return hotKeys_->handlers().add(std::move(handler)); }
  void removeHotKeyHandler(int token) override { hotKeys_->handlers().remove(token); }

  void makeBadgePanel(const BadgeLook& look) override;
  void showBadgePanel(const std::string& text, Rect frame) override;
  void hideBadgePanel() override;

  size_t runModalAlert(const Alert& alert) override;
  bool openURL(const std::string& url) override;

  void claimURLSchemes(const std::vector<std::string>& schemes, const URLOpener& opener) override;

  void setDelegate(ApplicationDelegate* delegate) override;
  void setURLHandler(URLHandler handler) override { urlHandler_ = std::move(handler); }
  void setServicesProvider(ServicesProvider provider) override { services_ = std::move(provider); }
  void setDisplayCallback(DisplayCallback callback) override { display_ = std::move(callback); }

  // --- What shows, for tests and diagnostics
  enum class StatusItemShown { nothing, notifierItem, trayIcon };
  StatusItemShown statusItemShown() const;
  bool displayLost() const { return lost_; }
  x11::Connection& connection() { return *x_; }
  x11::PopUpMenu& popUp() { return *popUp_; }
  const x11::Badge* badge() const { return badge_.get(); }
  const x11::StatusNotifier* notifier() const { return notifier_.get(); }

 private:
  X11Desktop(base::Loop& mainQueue, pid_t ownPid, std::string ownBundleIdentifier,
             std::unique_ptr<x11::Connection> connection, bool onlyLooks);
  x11::Spaces spaces();
  void onEvent(const xcb_generic_event_t& event);
  void showTheStatusItem();
  void popUpAtRoot(int x, int y);
  void displayWentAway();

  base::Loop& mainQueue_;
  pid_t ownPid_;
  std::string ownBundleIdentifier_;
  bool onlyLooks_;
  std::unique_ptr<x11::Connection> x_;
  std::unique_ptr<x11::Keyboard> keyboard_;
  std::unique_ptr<x11::Ewmh> ewmh_;
  std::unique_ptr<x11::HotKeys> hotKeys_;
  std::unique_ptr<x11::PopUpMenu> popUp_;
  std::unique_ptr<x11::Badge> badge_;
  std::unique_ptr<x11::SessionBus> bus_;
  std::unique_ptr<x11::StatusNotifier> notifier_;
  std::unique_ptr<x11::TrayIcon> tray_;
  int listener_ = 0;
  bool lost_ = false;
  bool sessionEndAsked_ = false;  // the delegate was asked to end once: never again
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for work posted to the main queue

  ActivationPolicy policy_ = ActivationPolicy::regular;
  Observers observers_;
  Menu menu_;
  MenuHandler* menuHandler_ = nullptr;
  bool statusItem_ = false;
  bool watcherRuns_ = false;
  std::string autosaveName_;
  StatusButton button_;
  ApplicationDelegate* delegate_ = nullptr;
  URLHandler urlHandler_;
  ServicesProvider services_;
  DisplayCallback display_;
};

}  // namespace desktop
