// The desktop as the launcher sees it: applications and which one is in
// front, their windows, the screens and the pointer, the keyboard, the
// launcher's own status item and menu, global hot keys, the badge panel,
// activation, a modal alert, opening URLs with the system, and the requests
// the desktop makes of the application (open URLs, reopen, quit, a URL
// event, a services request, a display change).
//
// One backend is chosen per process by `makeDesktop` from the environment
// variable TARNWELL_DESKTOP:
//   "x11"                 the X display named by DISPLAY (see X11Desktop.h)
//   unset or ""           the same when DISPLAY is set, else headless with
//                         an empty scene (no other applications)
//   "headless"            headless, empty scene
//   "headless:<folder>"   headless, backed by <folder> (see Headless.h)
// An unknown backend name falls back to the headless one with an empty
// scene. A display that cannot be opened ends the process with one line on
// standard error and kDisplayUnavailableStatus. Every call is made on the
// main queue, and every notification, request and callback is delivered
// there.
//
// Coordinates: window bounds are in the window server's global space (origin
// at the top left of the first screen, y growing downwards). Screen frames,
// the pointer and panel frames are in screen space (origin at the bottom
// left of the first screen, y growing upwards).
//
// Protocol values stay as the platform defines them: hot keys take virtual
// key codes and Carbon modifier masks, menu key equivalents take the menu
// modifier flags, statuses are the platform's status codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace base {
class Loop;
}

namespace desktop {

// --------------------------------------------------------------- geometry

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

// ----------------------------------------------------------- applications

// How an application appears: with a Dock icon and menus (regular), as a
// menu-bar item only (accessory), or not at all (prohibited).
enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };
const char* nameOf(ActivationPolicy policy);  // "regular", "accessory", "prohibited"

struct Application {
  std::string bundleIdentifier;  // "" when the application has none
  std::string name;              // localized name; "" when unknown
  std::string path;              // bundle path; "" when unknown
  pid_t pid = 0;
  ActivationPolicy policy = ActivationPolicy::regular;
  bool hidden = false;
  bool terminated = false;
};

// Notifications about applications of the desktop. All but the last concern
// applications other than the launcher; the observer gets that application.
enum class Notification {
  applicationActivated,  // another application became the front one
  applicationLaunched,
  applicationTerminated,  // the application comes with `terminated` set
  applicationHidden,
  applicationUnhidden,
  launcherBecameActive,  // the launcher's own application became active; the observer gets it
};

// ---------------------------------------------------------------- windows

// Window levels the launcher relies on.
constexpr int kNormalWindowLevel = 0;
constexpr int kStatusWindowLevel = 25;

// One on-screen window, as the window server describes it. A description may
// lack any of its values.
struct Window {
  std::optional<pid_t> ownerPid;
  std::optional<int> layer;
  std::optional<Rect> bounds;  // window-server space
};

// The keyboard's physical layout type.
enum class KeyboardType { ansi, iso, jis };
const char* nameOf(KeyboardType type);  // "ansi", "iso", "jis"

// ----------------------------------------------------------------- images

// Font weights (the platform's numeric scale, -1 to 1).
constexpr double kFontWeightRegular = 0;
constexpr double kFontWeightSemibold = 0.3;
constexpr double kFontWeightBold = 0.4;

// A system symbol image, by name, optionally configured with a point size
// and a weight.
struct Symbol {
  std::string name;
  std::string description;  // accessibility text
  std::optional<double> pointSize;
  std::optional<double> weight;  // only with a point size
};

// An image as drawn: a symbol, optionally with a small second symbol
// composed onto its bottom-right corner. The composed image is as tall as
// the base and base width + 0.45 x badge width wide; an oval around the
// badge, grown by 1.5 points, is cut transparent before the badge is drawn.
struct Image {
  Symbol symbol;
  std::optional<Symbol> badge;
  bool isTemplate = false;  // drawn in the menu bar's own colour
};

// --------------------------------------------------------------- the menu

// Modifier flags of menu key equivalents.
constexpr uint64_t kMenuCommand = 0x100000;
constexpr uint64_t kMenuShift = 0x20000;
constexpr uint64_t kMenuOption = 0x80000;
constexpr uint64_t kMenuControl = 0x40000;

// One item of a menu. A separator uses no other member.
struct MenuItem {
  bool separator = false;
  std::string title;
  std::string identifier;                        // "" when none
  std::optional<std::string> representedValue;   // the value reported when picked
  bool enabled = false;
  bool pickable = false;  // has an action: picking it calls MenuHandler::picked
  std::string keyEquivalent;  // "" when none
  uint64_t modifierMask = 0;
  std::optional<Image> image;
  bool prefersImageVisible = false;  // hint to show the image even where menus hide them
  bool hasSubmenu = false;
  std::string submenuTitle;
  std::vector<MenuItem> submenu;
};

struct Menu {
  std::vector<MenuItem> items;
  bool autoenablesItems = false;
};

class MenuHandler {
 public:
  virtual ~MenuHandler() = default;
  // A pickable item was picked (from the status item or a popped-up menu).
  virtual void picked(const MenuItem& item) = 0;
  // The menu is about to open.
  virtual void menuWillOpen() = 0;
};

// The status item's button: an image, or a title when there is no image.
struct StatusButton {
  std::optional<Image> image;
  std::string title;
  std::string toolTip;
  std::string accessibilityLabel;
};

// ---------------------------------------------------------------- hot keys

// Hot-key statuses of the platform.
constexpr int32_t kNoError = 0;
constexpr int32_t kEventNotHandled = -9874;
constexpr int32_t kHotKeyExists = -9878;  // the combination is taken
constexpr int32_t kHotKeyInvalid = -9879;

// Carbon modifier masks of hot keys.
constexpr uint32_t kHotKeyCommand = 256;
constexpr uint32_t kHotKeyShift = 512;
constexpr uint32_t kHotKeyOption = 2048;
constexpr uint32_t kHotKeyControl = 4096;

// A hot key's id: a four-character signature (big-endian) and a number.
struct HotKeyID {
  uint32_t signature = 0;
  uint32_t id = 0;
  bool operator==(const HotKeyID&) const = default;
};
// 'TwHK' -> 0x5477484B; "" or other lengths -> 0.
uint32_t fourCharCode(const std::string& text);
std::string fourCharText(uint32_t code);

using HotKeyHandle = uint64_t;  // 0: none
struct HotKeyRegistration {
  int32_t status = kNoError;
  HotKeyHandle handle = 0;  // non-zero only when status is kNoError
};

// Called when a registered hot key is pressed. Returns kNoError when it
// handled the press, kEventNotHandled to let the next handler try.
using HotKeyPressedHandler = std::function<int32_t(HotKeyID id)>;

// ------------------------------------------------------------ badge panel

// The look of the badge panel: a borderless, non-activating, floating,
// translucent rounded pill holding one line of text. It never takes focus or
// mouse clicks and shows on every desktop space.
struct BadgeLook {
  double width = 150;
  double height = 34;
  int level = kStatusWindowLevel;
  uint32_t collectionBehavior = 73;  // all spaces (1) + transient (8) + ignores cycling (64)
  double backgroundAlpha = 0.78;     // black
  double cornerRadius = 17;
  double fontSize = 14;
  double fontWeight = kFontWeightSemibold;  // white, centred
  double labelHeight = 18;
};

// ------------------------------------------------------------------ alert

struct Alert {
  std::string message;
  std::string informativeText;
  std::vector<std::string> buttons;  // the first is the default one
};

// ------------------------------------------------ requests into the launcher

// What the desktop asks of the application, as the application's delegate.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // The system asks the application to open these URLs (file URLs for
  // documents); `sender` is the requesting process when known.
  virtual void openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender) = 0;
  // The user reopened the application (launched it again, clicked it).
  // Returning false lets the desktop do nothing more.
  virtual bool shouldHandleReopen(bool hasVisibleWindows) = 0;
  // The desktop asks whether the application may quit now. `reason` is the
  // quit reason as a four-character code (big-endian), e.g. 'logo' for a
  // logout; absent for an ordinary quit by the user. Answering `now` ends
  // the application.
  enum class TerminateReply { now, cancel };
  virtual TerminateReply shouldTerminate(std::optional<uint32_t> reason) = 0;
};

// How the desktop starts the application to hand it one URL: `program`
// with `arguments`, then the URL as one more argument. (A running
// application is started again that way; the new process hands the URL to
// the running one.)
struct URLOpener {
  std::string name;  // the application's name, as the desktop shows it
  std::string program;
  std::vector<std::string> arguments;
};

// A URL event addressed to the application (a link in one of its schemes).
using URLHandler = std::function<void(const std::string& url, std::optional<pid_t> sender)>;
// A services request: the file paths on the pasteboard and the service's
// user data. Returns an error text to report, or nothing on success.
using ServicesProvider =
    std::function<std::optional<std::string>(const std::vector<std::string>& files, const std::string& userData)>;
// A display reconfiguration; flag 1 marks the beginning of one.
constexpr uint32_t kDisplayBeginConfiguration = 1;
using DisplayCallback = std::function<void(uint32_t flags)>;
using Observer = std::function<void(const std::optional<Application>&)>;

// ----------------------------------------------------------------- desktop

class Desktop {
 public:
  virtual ~Desktop() = default;

  // --- Applications
  virtual std::optional<Application> frontApplication() = 0;
  // Every running application, in the desktop's order (terminated ones are
  // no longer listed).
  virtual std::vector<Application> runningApplications() = 0;
  // The registered application of a process, if that process is one.
  virtual std::optional<Application> applicationOf(pid_t pid) = 0;

  // --- Windows, screens, pointer, keyboard
  // The on-screen windows, front to back, desktop elements excluded.
  virtual std::vector<Window> onScreenWindows() = 0;
  // The screens' frames; the first carries the menu bar. Empty: no screen.
  virtual std::vector<Rect> screens() = 0;
  virtual Point pointerLocation() = 0;
  virtual KeyboardType keyboardType() = 0;

  // --- The launcher's own application
  virtual ActivationPolicy activationPolicy() = 0;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  // Whether the launcher's application is the active (front) one.
  virtual bool isActive() = 0;
  // Brings the launcher's application to the front, ahead of the others.
  virtual void activateIgnoringOtherApps() = 0;
  // Lets the application of `pid` take the activation from the launcher
  // (it may then activate itself).
  virtual void yieldActivation(pid_t pid) = 0;
  // Asks the application of `pid` to activate, from the launcher, with no
  // options. False when the desktop refuses (no such application, it has
  // terminated, or it declines).
  virtual bool activateApplication(pid_t pid) = 0;

  // --- Notifications (delivered on the main queue). The returned token
  // ends the observation when passed to removeObserver.
  virtual int observe(Notification notification, Observer observer) = 0;
  virtual void removeObserver(int token) = 0;

  // --- Status item and menu
  // The application's one menu, shown from its status item and popped up
  // on request; each call replaces the whole tree.
  virtual void setMenu(const Menu& menu) = 0;
  virtual void setMenuHandler(MenuHandler* handler) = 0;
  // Opens the menu at a screen point, with no positioning item and no view.
  virtual void popUpMenu(Point at) = 0;
  // Creates the status item (variable length) once; later calls do nothing.
  virtual void createStatusItem(const std::string& autosaveName) = 0;
  virtual bool hasStatusItem() = 0;
  virtual void setStatusButton(const StatusButton& button) = 0;
  // Whether the system knows a symbol image of that name.
  virtual bool hasSymbol(const std::string& name) = 0;

  // --- Global hot keys (key code, Carbon modifier mask, id, options)
  virtual HotKeyRegistration registerHotKey(uint32_t keyCode, uint32_t modifiers, HotKeyID id, uint32_t options) = 0;
  virtual int32_t unregisterHotKey(HotKeyHandle handle) = 0;
  // Handlers are asked newest first until one does not answer
  // kEventNotHandled. The token removes the handler.
  virtual int addHotKeyHandler(HotKeyPressedHandler handler) = 0;
  virtual void removeHotKeyHandler(int token) = 0;

  // --- The badge panel (one per application, made once)
  virtual void makeBadgePanel(const BadgeLook& look) = 0;
  // Sets the text and the frame (screen space), redisplays and orders the
  // panel to the front whether or not the launcher is active.
  virtual void showBadgePanel(const std::string& text, Rect frame) = 0;
  virtual void hideBadgePanel() = 0;

  // --- A modal alert; returns the index of the chosen button.
  virtual size_t runModalAlert(const Alert& alert) = 0;

  // --- Asks the system to open a URL with the application that handles it.
  virtual bool openURL(const std::string& url) = 0;

  // --- The application takes URLs in these schemes (lower-cased): the
  // desktop makes it their handler, the default one, opened with `opener`.
  virtual void claimURLSchemes(const std::vector<std::string>& schemes, const URLOpener& opener) = 0;

  // --- Requests into the application. Passing null removes a handler.
  virtual void setDelegate(ApplicationDelegate* delegate) = 0;
  virtual void setURLHandler(URLHandler handler) = 0;
  virtual void setServicesProvider(ServicesProvider provider) = 0;
  virtual void setDisplayCallback(DisplayCallback callback) = 0;
};

// The exit status when the chosen display cannot be opened (EX_UNAVAILABLE).
constexpr int kDisplayUnavailableStatus = 69;

// The backend named by TARNWELL_DESKTOP (see above). `ownPid` and
// `ownBundleIdentifier` describe the launcher's own application.
std::unique_ptr<Desktop> makeDesktop(base::Loop& mainQueue, pid_t ownPid, const std::string& ownBundleIdentifier);
// The same backend, opened only to look at the desktop (the plan modes,
// which answer before the launcher has an application object): it answers
// the queries about applications, windows, screens, the pointer and the
// keyboard, takes no desktop events and journals nothing.
std::unique_ptr<Desktop> inspectDesktop(base::Loop& mainQueue);

// File URLs: "file://" + the path with bytes outside the unreserved set and
// "/" percent-encoded; and back (absent for anything but a local file URL).
std::string fileURLOf(const std::string& path);
std::optional<std::string> pathOfFileURL(const std::string& url);

// Starts `program`, found on PATH, with `arguments` (never through a shell)
// and the process's environment, its standard input and output on the null
// device. Does not wait for it; false when it could not be started.
bool startWithoutWaiting(base::Loop& loop, const std::string& program, const std::vector<std::string>& arguments);
// Hands `url` to the system's URL opener: `xdg-open <url>`, started as above
// with the URL as its one argument.
bool openWithTheSystem(base::Loop& loop, const std::string& url);

}  // namespace desktop
