// The desktop as the launcher sees it: applications and which one is in
// front, the launcher's own activation policy, notifications about other
// applications, and the requests the desktop makes of the application
// (open URLs, reopen, quit, a URL event, a services request, a display
// change).
//
// One backend is chosen per process by `makeDesktop` from the environment
// variable TARNWELL_DESKTOP:
//   unset or ""           headless, empty scene (no other applications)
//   "headless"            the same
//   "headless:<folder>"   headless, backed by <folder> (see Headless.h)
// An unknown backend name falls back to the headless one with an empty
// scene. Every call is made on the main queue, and every notification,
// request and callback is delivered there.
//
// What this interface covers so far: the start-up needs (front application,
// running applications, activation policy, activation notifications, the
// delegate, the URL-event handler, the services provider, the display
// reconfiguration callback). The launcher's desktop services extend it, in
// the same style, with: the on-screen window list (owner pid, layer,
// bounds), screens and the pointer, the keyboard layout type, a status item
// with its menu and popping a menu up, global hot keys with status codes and
// pressed events, the badge panel, yielding and asking activation, a modal
// yes/no alert, and opening a URL with the system.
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

// Notifications about applications of the desktop, other than the launcher.
enum class Notification {
  applicationActivated,   // another application became the front one
  applicationLaunched,
  applicationTerminated,
  applicationHidden,
  applicationUnhidden,
};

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
  // logout; absent for an ordinary quit by the user.
  enum class TerminateReply { now, cancel };
  virtual TerminateReply shouldTerminate(std::optional<uint32_t> reason) = 0;
};

// A URL event addressed to the application (a link in one of its schemes).
using URLHandler = std::function<void(const std::string& url, std::optional<pid_t> sender)>;
// A services request: the file paths on the pasteboard and the service's
// user data. Returns an error text to report, or nothing on success.
using ServicesProvider =
    std::function<std::optional<std::string>(const std::vector<std::string>& files, const std::string& userData)>;
// A display reconfiguration; flag 1 marks the beginning of one.
using DisplayCallback = std::function<void(uint32_t flags)>;
using Observer = std::function<void(const std::optional<Application>&)>;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // --- Applications
  virtual std::optional<Application> frontApplication() = 0;
  // Every running application, in the desktop's order.
  virtual std::vector<Application> runningApplications() = 0;
  // The registered application of a process, if that process is one.
  virtual std::optional<Application> applicationOf(pid_t pid) = 0;

  // --- The launcher's own application
  virtual ActivationPolicy activationPolicy() = 0;
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  // Whether the launcher's application is the active (front) one.
  virtual bool isActive() = 0;

  // --- Notifications (delivered on the main queue). The returned token
  // ends the observation when passed to removeObserver.
  virtual int observe(Notification notification, Observer observer) = 0;
  virtual void removeObserver(int token) = 0;

  // --- Requests into the application. Passing null removes a handler.
  virtual void setDelegate(ApplicationDelegate* delegate) = 0;
  virtual void setURLHandler(URLHandler handler) = 0;
  virtual void setServicesProvider(ServicesProvider provider) = 0;
  virtual void setDisplayCallback(DisplayCallback callback) = 0;
};

// The backend named by TARNWELL_DESKTOP (see above). `ownPid` and
// `ownBundleIdentifier` describe the launcher's own application.
std::unique_ptr<Desktop> makeDesktop(base::Loop& mainQueue, pid_t ownPid, const std::string& ownBundleIdentifier);

}  // namespace desktop
