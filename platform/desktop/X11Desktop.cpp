/*
 * Joins the window manager, keyboard, menu, tray and session bus helpers into one desktop, all
 * sharing a single X connection. Positions pass through Spaces, which converts between root pixels
 * and the desktop's coordinates. The menu, its handler and the status button are remembered here,
 * so a notifier item or tray icon created later starts with the current state. Events enter
 * through one listener, which reports screen changes and retries the tray. Once the connection is
 * lost, lost_ gates several calls and the delegate is asked to end the session.
 */
#include "platform/desktop/X11Desktop.h"

#include <cstdio>
#include <unistd.h>

#include <xcb/randr.h>

#include "base/Loop.h"
#include "platform/desktop/SchemeHandler.h"
#include "platform/desktop/SymbolImages.h"
#include "platform/desktop/X11Alert.h"
#include "platform/desktop/X11Screens.h"

namespace desktop {

using x11::RootRect;

std::unique_ptr<X11Desktop> X11Desktop::open(base::Loop& mainQueue, pid_t ownPid, std::string ownBundleIdentifier,
                                             const std::string& display, bool onlyLooks, std::string* error) {
  // The connection fills in the error itself, so it is passed through untouched.
  auto connection = x11::Connection::open(mainQueue, display, error);
  if (!connection) return nullptr;
  return std::unique_ptr<X11Desktop>(
      new X11Desktop(mainQueue, ownPid, std::move(ownBundleIdentifier), std::move(connection), onlyLooks));
}

X11Desktop::X11Desktop(base::Loop& mainQueue, pid_t ownPid, std::string ownBundleIdentifier,
                       std::unique_ptr<x11::Connection> connection, bool onlyLooks)
    : mainQueue_(mainQueue),
      ownPid_(ownPid),
      ownBundleIdentifier_(std::move(ownBundleIdentifier)),
      onlyLooks_(onlyLooks),
      x_(std::move(connection)) {
  // The order matters: hot keys and the pop-up menu hold on to the keyboard, and all of the
  // helpers need the connection, which is declared before them and so destroyed after them.
  keyboard_ = std::make_unique<x11::Keyboard>(*x_);
  x11::Ewmh::Notify told;
  if (!onlyLooks_) told = [this](Notification notification, const Application& application) {
    observers_.notify(notification, application);
  };
  ewmh_ = std::make_unique<x11::Ewmh>(*x_, ownPid_, ownBundleIdentifier_, told);
  hotKeys_ = std::make_unique<x11::HotKeys>(*x_, *keyboard_);
  popUp_ = std::make_unique<x11::PopUpMenu>(*x_, *keyboard_);
  // A desktop that only looks stops here: it selects no root events, gets no notifications and
  // registers no loss handler, so lost_ stays false for it.
  if (onlyLooks_) return;
  // The root window tells of the active window and the client list
  // (property changes), and of a tray that starts (a MANAGER message).
  uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // This replaces the whole mask this client has on the root instead of adding to it, so any later
  // change must repeat both bits or these events stop.
  xcb_change_window_attributes(x_->xcb(), x_->root(), XCB_CW_EVENT_MASK, &mask);
  if (x_->hasRandr()) xcb_randr_select_input(x_->xcb(), x_->root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  listener_ = x_->listen([this](const xcb_generic_event_t& event) { onEvent(event); });
  x_->onLost([this] { displayWentAway(); });
  x_->flush();
}

X11Desktop::~X11Desktop() {
  if (listener_) x_->unlisten(listener_);
}

// Built on each call from the first monitor in the list, which serves as the reference for the
// conversion. The list must therefore hold at least one monitor.
x11::Spaces X11Desktop::spaces() { return x11::Spaces(x11::monitorsOf(*x_).front()); }

// ---------------------------------------------------------------- windows, screens

std::vector<Window> X11Desktop::onScreenWindows() { return ewmh_->onScreenWindows(spaces()); }

std::vector<Rect> X11Desktop::screens() {
  if (lost_) return {};
  // One list supplies both the reference monitor and the frames, so the results agree with each
  // other even if the layout changes meanwhile.
  std::vector<RootRect> monitors = x11::monitorsOf(*x_);
  x11::Spaces spaces(monitors.front());
  std::vector<Rect> frames;
  for (const RootRect& monitor : monitors) frames.push_back(spaces.screen(monitor));
  return frames;
}

Point X11Desktop::pointerLocation() {
  auto cookie = xcb_query_pointer(x_->xcb(), x_->root());
  x11::Owned<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(x_->xcb(), cookie, nullptr));
  // A failed query gives a default Point, which callers cannot tell from a real position.
  if (!pointer) return Point{};
  return spaces().screenPoint(pointer->root_x, pointer->root_y);
}

// ---------------------------------------------------------------- the launcher's application

void X11Desktop::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  ewmh_->setOwnPolicy(policy);
}

// ---------------------------------------------------------------- status item and menu

void X11Desktop::setMenu(const Menu& menu) {
  // Kept even without a notifier: popUpAtRoot reads this copy, and createStatusItem hands it over
  // later.
  menu_ = menu;
  if (notifier_) notifier_->menu().setMenu(menu_);
}

void X11Desktop::setMenuHandler(MenuHandler* handler) {
  // The handler is not owned. It must stay alive until another one, or null, is set.
  menuHandler_ = handler;
  if (notifier_) notifier_->menu().setHandler(handler);
}

void X11Desktop::popUpAtRoot(int x, int y) {
  // The menu opens where it was asked for, on the monitor holding that point.
  std::vector<RootRect> monitors = x11::monitorsOf(*x_);
  // The first monitor is the fallback for a point that lies on none. Right and bottom edges are
  // exclusive: with two monitors 1920 wide side by side, x = 1920 belongs to the second alone.
  RootRect on = monitors.front();
  for (const RootRect& monitor : monitors)
    if (x >= monitor.x && y >= monitor.y && x < monitor.x + monitor.width && y < monitor.y + monitor.height)
      on = monitor;
  // Called before menu_ is read, so a handler that sets a new menu in response sees that one open.
  if (menuHandler_) menuHandler_->menuWillOpen();
  popUp_->open(menu_, x, y, on, [this](const MenuItem& item) {
    if (menuHandler_) menuHandler_->picked(item);
  });
}

void X11Desktop::popUpMenu(Point at) {
  if (lost_) return;
  int x = 0, y = 0;
  spaces().rootPoint(at, &x, &y);
  popUpAtRoot(x, y);
}

void X11Desktop::createStatusItem(const std::string& autosaveName) {
  // A second call changes nothing, the name included.
  if (statusItem_ || onlyLooks_) return;
  statusItem_ = true;
  autosaveName_ = autosaveName;
  std::string error;
  bus_ = x11::SessionBus::open(mainQueue_, &error);
  if (bus_) {
    notifier_ = std::make_unique<x11::StatusNotifier>(mainQueue_, *bus_, autosaveName);
    // The item gets its menu, handler and button before the callbacks are attached, so it has
    // content by the time a watcher is reported.
    notifier_->menu().setMenu(menu_);
    notifier_->menu().setHandler(menuHandler_);
    notifier_->setButton(button_);
    notifier_->onPopUp([this](int x, int y) { popUpAtRoot(x, y); });
    notifier_->onWatcher([this](bool present) {
      watcherRuns_ = present;
      showTheStatusItem();
    });
    // With a bus, the choice between item and tray is left to the watcher callback. Without one,
    // watcherRuns_ stays false and the tray is tried at once.
    return;
  }
  showTheStatusItem();
}

// Brings what shows in line with the current state, and may be called repeatedly: after the
// watcher comes or goes, and when a tray starts. An icon already docked is left alone, and one
// that lost its place is docked again instead of being recreated.
void X11Desktop::showTheStatusItem() {
  if (watcherRuns_) {
    tray_.reset();  // the notifier item shows; an icon in a tray would be a second one
    return;
  }
  if (tray_ && tray_->docked()) return;
  if (!x11::TrayIcon::trayRuns(*x_)) return;
  if (!tray_) tray_ = std::make_unique<x11::TrayIcon>(*x_, [this](int x, int y) { popUpAtRoot(x, y); });
  tray_->setButton(button_);
  tray_->dock();
}

X11Desktop::StatusItemShown X11Desktop::statusItemShown() const {
  // A lost bus overrides watcherRuns_, which may still hold the last answer from before the loss.
  if (notifier_ && watcherRuns_ && !(bus_ && bus_->lost())) return StatusItemShown::notifierItem;
  if (tray_ && tray_->docked()) return StatusItemShown::trayIcon;
  return StatusItemShown::nothing;
}

void X11Desktop::setStatusButton(const StatusButton& button) {
  button_ = button;
  if (notifier_) notifier_->setButton(button_);
  if (tray_) tray_->setButton(button_);
}

bool X11Desktop::hasSymbol(const std::string& name) { return x11::knowsSymbol(name); }

// ---------------------------------------------------------------- hot keys, badge, alert, URLs

HotKeyRegistration X11Desktop::registerHotKey(uint32_t keyCode, uint32_t modifiers, HotKeyID id, uint32_t) {
  return hotKeys_->add(keyCode, modifiers, id);
}

void X11Desktop::makeBadgePanel(const BadgeLook& look) {
  // The first look wins: later calls keep the existing panel and ignore theirs.
  if (!badge_ && !onlyLooks_) badge_ = std::make_unique<x11::Badge>(*x_, look);
}

void X11Desktop::showBadgePanel(const std::string& text, Rect frame) {
  if (lost_ || onlyLooks_) return;
  // Ensures a panel exists, with the default look if none was made before. The check above has
  // ruled out the one case in which it would stay null.
  makeBadgePanel(BadgeLook{});
  badge_->show(text, spaces().root(frame));
}

void X11Desktop::hideBadgePanel() {
  if (badge_) badge_->hide();
}

size_t X11Desktop::runModalAlert(const Alert& alert) {
  return x11::runAlert(*x_, *keyboard_, alert, x11::monitorsOf(*x_).front());
}

bool X11Desktop::openURL(const std::string& url) { return openWithTheSystem(mainQueue_, url); }

void X11Desktop::claimURLSchemes(const std::vector<std::string>& schemes, const URLOpener& opener) {
  // Looking must not change the user's settings, so nothing is registered then.
  if (onlyLooks_) return;
  x11::claimSchemes(mainQueue_, x11::dataHome(), ownBundleIdentifier_, schemes, opener);
}

// ---------------------------------------------------------------- events

void X11Desktop::onEvent(const xcb_generic_event_t& event) {
  uint8_t type = event.response_type & 0x7F;
  // The screen-change offset is 0, so without the first test a server lacking RandR would make
  // every X error, whose type is 0, look like a screen change.
  if (x_->randrEvent() && type == x_->randrEvent() + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
    if (display_) display_(0);  // one call, for the completed change
    return;
  }
  if (type != XCB_CLIENT_MESSAGE) return;
  const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
  // A new selection owner announces itself on the root with the selection's atom in the second
  // value. For screen 0 that is _NET_SYSTEM_TRAY_S0; other managers and other screens' trays are
  // ignored.
  bool trayStarted = message.window == x_->root() && message.type == x_->atom("MANAGER") &&
                     message.data.data32[1] == x_->atom("_NET_SYSTEM_TRAY_S" + std::to_string(x_->screenNumber()));
  if (trayStarted && statusItem_) showTheStatusItem();
}

void X11Desktop::setDelegate(ApplicationDelegate* delegate) {
  delegate_ = delegate;
  // A display lost while the application was still being set up ends the
  // session all the same, once there is someone to ask.
  if (!lost_ || !delegate_ || sessionEndAsked_) return;
  // Posted so that the delegate is not called from inside its own setter. Setting it twice before
  // the queue runs posts two tasks, but the second finds sessionEndAsked_ already set.
  mainQueue_.post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock()) displayWentAway();
  });
}

void X11Desktop::displayWentAway() {
  // Set even without a delegate, while sessionEndAsked_ stays false, so that setDelegate can still
  // ask later.
  lost_ = true;
  if (!delegate_ || sessionEndAsked_) return;
  // Marked before the call, so that a loss reported again while the delegate is deciding does not
  // ask twice.
  sessionEndAsked_ = true;
  auto reply = delegate_->shouldTerminate(fourCharCode("logo"));
  if (reply != ApplicationDelegate::TerminateReply::now) return;
  // _exit skips destructors and exit handlers and does not flush stdio, so buffered output is
  // written out first. With an answer other than "now", the process keeps running.
  fflush(nullptr);
  _exit(0);
}

}  // namespace desktop
