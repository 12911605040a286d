// The headless desktop: a complete, deterministic desktop inside the
// process, for machines without a display and for end-to-end tests.
//
// Without a folder it has an empty scene: no other applications, nothing in
// front, and it journals nothing. With a folder (TARNWELL_DESKTOP =
// "headless:<folder>") it uses these files inside it:
//
//   scene.json     read once at start: what the desktop holds.
//                    {"applications": [{"bundle": "com.example.other",
//                                       "name": "Other", "path": "/Apps/Other.app",
//                                       "pid": 4242, "policy": 0, "hidden": false}],
//                     "front": "com.example.other"}
//                  "policy" is 0 regular, 1 accessory, 2 prohibited; "front"
//                  names the front application by bundle identifier or pid.
//                  Members of the wrong type count as absent; an unreadable
//                  or malformed scene is an empty one.
//   journal.jsonl  one JSON object per line (sorted keys) for every operation
//                  the launcher performed on the desktop: {"at", "op", ...}.
//                  So far: {"op": "activation-policy", "policy": "prohibited"}.
//
// Desktop events (another application activated, a reopen, a quit with a
// reason, URLs to open...) enter through the methods under "Events" below;
// the control socket of the headless folder calls them, and in-process tests
// may too. The launcher's own application is listed among the running
// applications with its pid, bundle identifier and current policy.
#pragma once

#include <map>
#include <string>

#include "base/Json.h"
#include "platform/desktop/Desktop.h"

namespace desktop {

class HeadlessDesktop : public Desktop {
 public:
  // `folder` may be empty (empty scene, no journal).
  HeadlessDesktop(base::Loop& mainQueue, pid_t ownPid, std::string ownBundleIdentifier, std::string folder);

  std::optional<Application> frontApplication() override;
  std::vector<Application> runningApplications() override;
  std::optional<Application> applicationOf(pid_t pid) override;
  ActivationPolicy activationPolicy() override { return policy_; }
  void setActivationPolicy(ActivationPolicy policy) override;
  bool isActive() override { return frontPid_ == ownPid_; }
  int observe(Notification notification, Observer observer) override;
  void removeObserver(int token) override;
  void setDelegate(ApplicationDelegate* delegate) override { delegate_ = delegate; }
  void setURLHandler(URLHandler handler) override { urlHandler_ = std::move(handler); }
  void setServicesProvider(ServicesProvider provider) override { services_ = std::move(provider); }
  void setDisplayCallback(DisplayCallback callback) override { display_ = std::move(callback); }

  // --- Events (main queue)
  // Brings the application with that pid to the front (the launcher's own
  // pid makes the launcher active) and notifies observers of another
  // application's activation. False for an unknown pid.
  bool activate(pid_t pid);
  bool activate(const std::string& bundleIdentifier);
  // Delivers a notification about a scene application to the observers.
  void notify(Notification notification, const std::optional<Application>& application);
  // Requests through the delegate and handlers; each does nothing when no
  // one is installed (quit then answers `now`, as a desktop without a
  // delegate would quit the application).
  void openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender);
  bool reopen();
  ApplicationDelegate::TerminateReply quit(std::optional<uint32_t> reason);
  bool urlEvent(const std::string& url, std::optional<pid_t> sender);
  std::optional<std::string> servicesRequest(const std::vector<std::string>& files, const std::string& userData);
  bool displayChange(uint32_t flags);

  // Appends one record to the journal (adds "at"); nothing without a folder.
  void journal(base::Json record);
  const std::string& folder() const { return folder_; }

 private:
  void readScene();
  Application own() const;

  base::Loop& mainQueue_;
  pid_t ownPid_;
  std::string ownBundleIdentifier_;
  std::string folder_;
  std::vector<Application> applications_;
  pid_t frontPid_ = 0;  // 0: nothing in front
  ActivationPolicy policy_ = ActivationPolicy::regular;
  int nextToken_ = 1;
  std::map<int, std::pair<Notification, Observer>> observers_;
  ApplicationDelegate* delegate_ = nullptr;
  URLHandler urlHandler_;
  ServicesProvider services_;
  DisplayCallback display_;
};

}  // namespace desktop
