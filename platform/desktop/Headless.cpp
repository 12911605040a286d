#include "platform/desktop/Headless.h"

#include "base/Clock.h"
#include "base/Files.h"

namespace desktop {

HeadlessDesktop::HeadlessDesktop(base::Loop& mainQueue, pid_t ownPid, std::string ownBundleIdentifier,
                                 std::string folder)
    : mainQueue_(mainQueue),
      ownPid_(ownPid),
      ownBundleIdentifier_(std::move(ownBundleIdentifier)),
      folder_(std::move(folder)) {
  if (!folder_.empty()) readScene();
}

void HeadlessDesktop::readScene() {
  auto text = base::readFile(base::joinPath(folder_, "scene.json"));
  if (!text) return;
  auto scene = base::parseJsonObject(*text);
  if (!scene) return;
  if (const base::Json* applications = base::arrayMember(*scene, "applications")) {
    for (const base::Json& entry : *applications) {
      auto pid = base::integerMember(entry, "pid");
      if (!pid || *pid <= 0 || *pid > INT32_MAX) continue;
      Application application;
      application.pid = pid_t(*pid);
      application.bundleIdentifier = base::stringMember(entry, "bundle").value_or("");
      application.name = base::stringMember(entry, "name").value_or("");
      application.path = base::stringMember(entry, "path").value_or("");
      auto policy = base::integerMember(entry, "policy").value_or(0);
      if (policy >= 0 && policy <= 2) application.policy = ActivationPolicy(policy);
      application.hidden = base::boolMember(entry, "hidden").value_or(false);
      applications_.push_back(std::move(application));
    }
  }
  if (auto front = base::stringMember(*scene, "front")) {
    for (const Application& application : applications_)
      if (application.bundleIdentifier == *front) {
        frontPid_ = application.pid;
        break;
      }
  } else if (auto pid = base::integerMember(*scene, "front")) {
    for (const Application& application : applications_)
      if (application.pid == *pid) frontPid_ = application.pid;
  }
}

Application HeadlessDesktop::own() const {
  Application application;
  application.bundleIdentifier = ownBundleIdentifier_;
  application.pid = ownPid_;
  application.policy = policy_;
  return application;
}

std::optional<Application> HeadlessDesktop::frontApplication() {
  if (frontPid_ == 0) return std::nullopt;
  return applicationOf(frontPid_);
}

std::vector<Application> HeadlessDesktop::runningApplications() {
  std::vector<Application> all = applications_;
  all.push_back(own());
  return all;
}

std::optional<Application> HeadlessDesktop::applicationOf(pid_t pid) {
  if (pid == ownPid_) return own();
  for (const Application& application : applications_)
    if (application.pid == pid) return application;
  return std::nullopt;
}

void HeadlessDesktop::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  journal({{"op", "activation-policy"}, {"policy", nameOf(policy)}});
}

int HeadlessDesktop::observe(Notification notification, Observer observer) {
  int token = nextToken_++;
  observers_[token] = {notification, std::move(observer)};
  return token;
}

void HeadlessDesktop::removeObserver(int token) { observers_.erase(token); }

void HeadlessDesktop::notify(Notification notification, const std::optional<Application>& application) {
  // Observers may add or remove observers while being told.
  std::vector<Observer> told;
  for (auto& [token, entry] : observers_)
    if (entry.first == notification) told.push_back(entry.second);
  for (auto& observer : told) observer(application);
}

bool HeadlessDesktop::activate(pid_t pid) {
  auto application = applicationOf(pid);
  if (!application) return false;
  frontPid_ = pid;
  if (pid != ownPid_) notify(Notification::applicationActivated, application);
  return true;
}

bool HeadlessDesktop::activate(const std::string& bundleIdentifier) {
  for (const Application& application : runningApplications())
    if (application.bundleIdentifier == bundleIdentifier) return activate(application.pid);
  return false;
}

void HeadlessDesktop::openURLs(const std::vector<std::string>& urls, std::optional<pid_t> sender) {
  if (delegate_) delegate_->openURLs(urls, sender);
}

bool HeadlessDesktop::reopen() { return delegate_ && delegate_->shouldHandleReopen(false); }

ApplicationDelegate::TerminateReply HeadlessDesktop::quit(std::optional<uint32_t> reason) {
  if (!delegate_) return ApplicationDelegate::TerminateReply::now;
  return delegate_->shouldTerminate(reason);
}

bool HeadlessDesktop::urlEvent(const std::string& url, std::optional<pid_t> sender) {
  if (!urlHandler_) return false;
  urlHandler_(url, sender);
  return true;
}

std::optional<std::string> HeadlessDesktop::servicesRequest(const std::vector<std::string>& files,
                                                            const std::string& userData) {
  if (!services_) return std::string("No services provider");
  return services_(files, userData);
}

bool HeadlessDesktop::displayChange(uint32_t flags) {
  if (!display_) return false;
  display_(flags);
  return true;
}

void HeadlessDesktop::journal(base::Json record) {
  if (folder_.empty()) return;
  record["at"] = base::clockNow();
  base::appendLine(base::joinPath(folder_, "journal.jsonl"), base::compact(record));
}

}  // namespace desktop
