// The headless desktop: a complete, deterministic desktop inside the
// process, for machines without a display and for end-to-end tests.
//
// Without a folder it has an empty scene (no other applications, nothing in
// front, one 1920 x 1080 screen) and journals nothing. With a folder
// (TARNWELL_DESKTOP = "headless:<folder>") it uses three files inside it;
// the README ("Testing without a display") documents their formats:
//
//   scene.json     read once at start: the applications and the front one,
//                  the on-screen windows, the screens, the pointer, the
//                  keyboard type, hot keys taken by other programs, the
//                  alert's answer, the known symbols, applications that
//                  refuse activation.
//   control.sock   a Unix socket taking desktop events as JSON lines
//                  ({"event": "activate", "bundle": "…"}, "press-hotkey",
//                  "pick", "quit", "url"…); each is answered with one
//                  acknowledgement line once the launcher has handled it.
//   journal.jsonl  one JSON object per line (sorted keys, "at" and "op")
//                  for every operation the launcher performed on the
//                  desktop: activation policy, status item and button, the
//                  menu tree, pop-ups, hot-key registrations and releases,
//                  the badge panel, activation, alerts, opened URLs, the
//                  URL schemes claimed.
//
// The methods under "Events" are what the control socket calls; in-process
// tests may call them too. The launcher's own application is listed among
// the running applications with its pid, bundle identifier and current
// policy.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "base/Json.h"
#include "platform/desktop/Desktop.h"
#include "platform/desktop/Handlers.h"

namespace base {
class LineServer;
}

namespace desktop {

class HeadlessDesktop : public Desktop {
 public:
  // `folder` may be empty (empty scene, no journal, no control socket).
  // `onlyLooks`: reads the scene but opens no control socket and journals
  // nothing (see inspectDesktop).
  HeadlessDesktop(base::Loop& mainQueue, pid_t ownPid, std::string ownBundleIdentifier, std::string folder,
                  bool onlyLooks = false);
  ~HeadlessDesktop() override;

  std::optional<Application> frontApplication() override;
  std::vector<Application> runningApplications() override;
  std::optional<Application> applicationOf(pid_t pid) override;

  std::vector<Window> onScreenWindows() override { return windows_; }
  std::vector<Rect> screens() override { return screens_; }
  Point pointerLocation() override { return pointer_; }
  KeyboardType keyboardType() override { return keyboard_; }

  ActivationPolicy activationPolicy() override { return policy_; }
  void setActivationPolicy(ActivationPolicy policy) override;
  bool isActive() override { return frontPid_ == ownPid_; }
  void activateIgnoringOtherApps() override;
  void yieldActivation(pid_t pid) override;
  bool activateApplication(pid_t pid) override;

  int observe(Notification notification, Observer observer) override;
  void removeObserver(int token) override;

  void setMenu(const Menu& menu) override;
  void setMenuHandler(MenuHandler* handler) override { menuHandler_ = handler; }
  void popUpMenu(Point at) override;
  void createStatusItem(const std::string& autosaveName) override;
  bool hasStatusItem() override { return statusItem_; }
  void setStatusButton(const StatusButton& button) override;
  bool hasSymbol(const std::string& name) override;

  HotKeyRegistration registerHotKey(uint32_t keyCode, uint32_t modifiers, HotKeyID id, uint32_t options) override;
  int32_t unregisterHotKey(HotKeyHandle handle) override;
  int addHotKeyHandler(HotKeyPressedHandler handler) override;
  void removeHotKeyHandler(int token) override;

  void makeBadgePanel(const BadgeLook& look) override;
  void showBadgePanel(const std::string& text, Rect frame) override;
  void hideBadgePanel() override;

  size_t runModalAlert(const Alert& alert) override;
  bool openURL(const std::string& url) override;

  void claimURLSchemes(const std::vector<std::string>& schemes, const URLOpener& opener) override;

  void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
  void setURLHandler(URLHandler handler) override { urlHandler_ = std::move(handler); }
  void setServicesProvider(ServicesProvider provider) override { services_ = std::move(provider); }
  void setDisplayCallback(DisplayCallback callback) override { display_ = std::move(callback); }

  // --- Events (main queue)
  // Brings the application with that pid to the front and, when the front
  // changed, notifies the observers (the launcher's own pid makes the
  // launcher active: "launcherBecameActive"). False for an unknown pid.
  bool activate(pid_t pid);
  bool activate(const std::string& bundleIdentifier);
  // A new application starts (pid > 0, not yet running); false otherwise.
  bool launch(const Application& application);
  // The application ends: it leaves the running list and, when it was in
  // front, nothing is in front any more. False for an unknown pid.
  bool terminate(pid_t pid);
  bool hide(pid_t pid, bool hidden);
  // Delivers a notification to the observers.
  void notify(Notification notification, const std::optional<Application>& application);
  // The registered hot key with that combination (or id) is pressed: the
  // handlers are asked newest first. Absent when no such hot key is
  // registered; else the status of the handler that took it, or
  // kEventNotHandled.
  std::optional<int32_t> pressHotKey(uint32_t keyCode, uint32_t modifiers);
  std::optional<int32_t> pressHotKey(HotKeyID id);
  // The user picks the first enabled, pickable item (depth first) whose
  // represented value or identifier equals `item`; false when there is none.
  bool pick(const std::string& item);
  bool pickTitled(const std::string& title);
  // The user opens the menu (from the status item); false without a handler.
  bool openMenu();
  // Requests through the delegate and handlers; each does nothing when no
  // one is installed (quit then answers `now`, as a desktop without a
  // delegate would quit the application).
  void openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender);
  bool reopen();
  ApplicationDelegate::TerminateReply quit(std::optional<uint32_t> reason);
  bool urlEvent(const std::string& url, std::optional<pid_t> sender);
  std::optional<std::string> servicesRequest(const std::vector<std::string>& files, const std::string& userData);
  bool displayChange(uint32_t flags);
  // Replaces the members of the scene that `scene` holds, among "windows",
  // "screens", "pointer", "keyboard", "alert", "takenHotKeys", "symbols" and
  // "refusesActivation" (applications change through the events above).
  void updateScene(const base::Json& scene);

  // --- What the desktop shows now (for in-process tests)
  const Menu& menu() const { return menu_; }
  const std::optional<StatusButton>& statusButton() const { return statusButton_; }
  bool badgeVisible() const { return badgeVisible_; }

  // Appends one record to the journal (adds "at"); nothing without a folder.
  void journal(base::Json record);
  const std::string& folder() const { return folder_; }

  // JSON forms used by the journal.
  static base::Json jsonOf(const Image& image);
  static base::Json jsonOf(const MenuItem& item);
  static base::Json jsonOf(const Rect& rect);
  // A number, written as an integer when it has an integral value.
  static base::Json number(double value);

 private:
  struct Registration {
    uint32_t keyCode;
    uint32_t modifiers;
    HotKeyID id;
    uint32_t options;
  };

  void readScene(const base::Json& scene, bool initial);
  // An application as a scene entry or a "launch" event describes it (pid 0
  // when it gives none that can be a process id).
  static Application applicationOf(const base::Json& description);
  Application own() const;
  std::optional<int32_t> press(const Registration& registration);
  void listenForControl();
  void control(uint64_t peer, std::string_view line);
  base::Json handle(const std::string& event, const base::Json& request, bool* endsTheApplication);

  base::Loop& mainQueue_;
  pid_t ownPid_;
  std::string ownBundleIdentifier_;
  std::string folder_;
  bool onlyLooks_ = false;

  // Scene
  std::vector<Application> applications_;
  pid_t frontPid_ = 0;  // 0: nothing in front
  std::vector<Window> windows_;
  std::vector<Rect> screens_ = {Rect{0, 0, 1920, 1080}};
  Point pointer_;
  KeyboardType keyboard_ = KeyboardType::ansi;
  size_t alertAnswer_ = 0;
  std::set<std::pair<uint32_t, uint32_t>> takenHotKeys_;
  std::optional<std::set<std::string>> symbols_;  // absent: every non-empty name is known
  std::set<std::string> refusesActivation_;      // bundle identifiers

  // The launcher's application
  ActivationPolicy policy_ = ActivationPolicy::regular;
  Observers observers_;
  Menu menu_;
  MenuHandler* menuHandler_ = nullptr;
  bool statusItem_ = false;
  std::optional<StatusButton> statusButton_;
  std::map<HotKeyHandle, Registration> hotKeys_;
  HotKeyHandle nextHandle_ = 1;
  HotKeyHandlers hotKeyHandlers_;
  bool badgeMade_ = false;
  bool badgeVisible_ = false;
  ApplicationDelegate* delegate_ = nullptr;
  URLHandler urlHandler_;
  ServicesProvider services_;
  DisplayCallback display_;

  std::unique_ptr<base::LineServer> controlServer_;
};

}  // namespace desktop
