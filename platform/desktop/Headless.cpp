/*
 * Simulates a desktop in memory: calls from the launcher and simulated user events both read and
 * change the same fields, above all the application list, the front pid, the menu and the hot-key
 * table. The constructor fills these fields from the scene before it starts listening for control
 * events. Launcher calls such as registerHotKey or setMenu change state and append a journal
 * record, while event methods such as activate, pick or pressHotKey look up that state and call
 * observers, handlers or the delegate directly. Activation requested by the launcher reports back
 * through the main queue instead, so its observers run after the call has returned.
 */
#include "platform/desktop/Headless.h"

#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/LineServer.h"
#include "base/Loop.h"

namespace desktop {

using base::Json;

namespace {

// All four members must be numbers, otherwise there is no rectangle. Callers differ in what that
// means: a window stays listed without bounds, a screen entry is dropped.
std::optional<Rect> rectOf(const Json& value) {
  auto x = base::numberMember(value, "x"), y = base::numberMember(value, "y");
  auto width = base::numberMember(value, "width"), height = base::numberMember(value, "height");
  if (!x || !y || !width || !height) return std::nullopt;
  return Rect{*x, *y, *width, *height};
}

// Size and weight are left out when the symbol has none, so a reader must treat them as optional
// keys.
Json symbolJson(const Symbol& symbol) {
  Json json = {{"symbol", symbol.name}, {"description", symbol.description}};
  if (symbol.pointSize) json["pointSize"] = HeadlessDesktop::number(*symbol.pointSize);
  if (symbol.weight) json["weight"] = HeadlessDesktop::number(*symbol.weight);
  return json;
}

Json applicationJson(const std::optional<Application>& application) {
  if (!application) return nullptr;
  return {{"pid", application->pid}, {"bundle", application->bundleIdentifier}};
}

}  // namespace

// With an empty folder the body returns at once and the member defaults stand. A scene.json that
// can't be read or parsed has the same effect on the scene, but the control socket is still opened
// unless the desktop only looks.
HeadlessDesktop::HeadlessDesktop(base::Loop& mainQueue, pid_t ownPid, std::string ownBundleIdentifier,
                                 std::string folder, bool onlyLooks)
    : mainQueue_(mainQueue),
      ownPid_(ownPid),
      ownBundleIdentifier_(std::move(ownBundleIdentifier)),
      folder_(std::move(folder)),
      onlyLooks_(onlyLooks) {
  if (folder_.empty()) return;
  if (auto text = base::readFile(base::joinPath(folder_, "scene.json")))
    if (auto scene = base::parseJsonObject(*text)) readScene(*scene, true);
  if (!onlyLooks_) listenForControl();
}

// Defined here because the header only forward-declares LineServer, and destroying the unique_ptr
// to it needs the complete type.
HeadlessDesktop::~HeadlessDesktop() = default;

// Missing members fall back to empty values rather than rejecting the entry, so callers must check
// the pid themselves: 0 means that none was given.
Application HeadlessDesktop::applicationOf(const Json& description) {
  Application application;
  application.pid = base::pidMember(description, "pid").value_or(0);
  application.bundleIdentifier = base::stringMember(description, "bundle").value_or("");
  application.name = base::stringMember(description, "name").value_or("");
  application.path = base::stringMember(description, "path").value_or("");
  auto policy = base::integerMember(description, "policy").value_or(0);
  // The range is checked before the cast, so a number such as 7 keeps the default policy instead
  // of becoming an enumerator that doesn't exist.
  if (policy >= 0 && policy <= 2) application.policy = ActivationPolicy(policy);
  application.hidden = base::boolMember(description, "hidden").value_or(false);
  return application;
}

// Each member is optional and one that is absent leaves the current value alone, which lets the
// same code serve partial updates. A list that is present replaces the old one completely and is
// not merged. Applications and the front one are read only when `initial` is set.
void HeadlessDesktop::readScene(const Json& scene, bool initial) {
  if (initial) {
    if (const Json* applications = base::arrayMember(scene, "applications")) {
      for (const Json& entry : *applications) {
        Application application = applicationOf(entry);
        // The launcher is skipped because runningApplications() appends it itself; keeping it here
        // would list it twice, with a policy that no longer follows policy_.
        if (application.pid == 0 || application.pid == ownPid_) continue;
        applications_.push_back(std::move(application));
      }
    }
    // Taken after the list is filled and including the launcher, so the scene can put the launcher
    // itself in front. "front" may be a bundle identifier, where the first match wins, or a pid;
    // if neither matches, nothing is in front.
    std::vector<Application> running = runningApplications();
    if (auto front = base::stringMember(scene, "front")) {
      for (const Application& application : running)
        if (application.bundleIdentifier == *front) {
          frontPid_ = application.pid;
          break;
        }
    } else if (auto pid = base::pidMember(scene, "front")) {
      for (const Application& application : running)
        if (application.pid == *pid) frontPid_ = application.pid;
    }
  }
  if (const Json* windows = base::arrayMember(scene, "windows")) {
    windows_.clear();
    for (const Json& entry : *windows) {
      if (!entry.is_object()) continue;
      Window window;
      window.ownerPid = base::pidMember(entry, "pid");
      // Checked against the int range before narrowing; a layer outside it is ignored and the
      // window keeps its default layer.
      if (auto layer = base::integerMember(entry, "layer"); layer && *layer >= INT32_MIN && *layer <= INT32_MAX)
        window.layer = int(*layer);
      if (const Json* bounds = base::objectMember(entry, "bounds")) window.bounds = rectOf(*bounds);
      windows_.push_back(window);
    }
  }
  // Cleared before the entries are read, so an empty array, or one without a valid rectangle,
  // leaves no screens at all rather than the default one.
  if (const Json* screens = base::arrayMember(scene, "screens")) {
    screens_.clear();
    for (const Json& entry : *screens)
      if (auto rect = rectOf(entry)) screens_.push_back(*rect);
  }
  // A coordinate that is missing becomes 0; it does not keep its previous value.
  if (const Json* pointer = base::objectMember(scene, "pointer"))
    pointer_ = Point{base::numberMember(*pointer, "x").value_or(0), base::numberMember(*pointer, "y").value_or(0)};
  if (auto keyboard = base::stringMember(scene, "keyboard")) {
    if (*keyboard == "iso") keyboard_ = KeyboardType::iso;
    else if (*keyboard == "jis") keyboard_ = KeyboardType::jis;
    else keyboard_ = KeyboardType::ansi;
  }
  // Only negative answers are refused here. The upper limit depends on the alert's buttons, so
  // runModalAlert applies it.
  if (auto answer = base::integerMember(scene, "alert"); answer && *answer >= 0) alertAnswer_ = size_t(*answer);
  if (const Json* taken = base::arrayMember(scene, "takenHotKeys")) {
    takenHotKeys_.clear();
    for (const Json& entry : *taken) {
      auto code = base::unsigned32Member(entry, "code"), modifiers = base::unsigned32Member(entry, "modifiers");
      if (code && modifiers) takenHotKeys_.insert({*code, *modifiers});
    }
  }
  if (const Json* symbols = base::arrayMember(scene, "symbols")) {
    // Creating the set, even an empty one, switches hasSymbol from accepting all non-empty names
    // to accepting only listed ones. With "symbols": [] no name is known.
    symbols_.emplace();
    for (const Json& name : *symbols)
      if (name.is_string()) symbols_->insert(name.get<std::string>());
  }
  if (const Json* refusing = base::arrayMember(scene, "refusesActivation")) {
    refusesActivation_.clear();
    for (const Json& name : *refusing)
      if (name.is_string()) refusesActivation_.insert(name.get<std::string>());
  }
}

void HeadlessDesktop::updateScene(const Json& scene) {
  if (scene.is_object()) readScene(scene, false);
}

// Built anew on each call so that it carries the policy of that moment.
Application HeadlessDesktop::own() const {
  Application application;
  application.bundleIdentifier = ownBundleIdentifier_;
  application.pid = ownPid_;
  application.policy = policy_;
  return application;
}

// ---------------------------------------------------------------- applications

std::optional<Application> HeadlessDesktop::frontApplication() {
  if (frontPid_ == 0) return std::nullopt;
  return applicationOf(frontPid_);
}

// Returns a copy with the launcher last. Lookups by bundle identifier go through this order, so
// another application with the launcher's identifier is found first.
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

// Whether the launcher was active has to be read before frontPid_ is overwritten, or the
// notification would never be sent. The posted task calls own() when it runs, so observers get the
// policy of that later moment. It also holds `this`, so the desktop must still exist then.
void HeadlessDesktop::activateIgnoringOtherApps() {
  bool was = isActive();
  frontPid_ = ownPid_;
  journal({{"op", "activate-launcher"}});
  if (!was) mainQueue_.post([this] { notify(Notification::launcherBecameActive, own()); });
}

void HeadlessDesktop::yieldActivation(pid_t pid) {
  journal({{"op", "yield-activation"}, {"pid", pid}, {"application", applicationJson(applicationOf(pid))}});
}

// Fails for an unknown pid or a bundle identifier listed in refusesActivation. The attempt is
// journaled either way with its result, and on failure the front application stays as it was.
bool HeadlessDesktop::activateApplication(pid_t pid) {
  auto application = applicationOf(pid);
  bool result = application && !application->terminated && !refusesActivation_.count(application->bundleIdentifier);
  journal({{"op", "activate-application"},
           {"pid", pid},
           {"application", applicationJson(application)},
           {"result", result}});
  if (!result) return false;
  bool changed = frontPid_ != pid;
  frontPid_ = pid;
  // Like a real desktop, the notification arrives after the call returned.
  if (changed) {
    Notification notification =
        pid == ownPid_ ? Notification::launcherBecameActive : Notification::applicationActivated;
    // The application is captured by value: observers see it as it was at the call, even if it has
    // been hidden or has ended before the queue runs this.
    mainQueue_.post([this, notification, application] { notify(notification, application); });
  }
  return true;
}

int HeadlessDesktop::observe(Notification notification, Observer observer) {
  return observers_.add(notification, std::move(observer));
}

void HeadlessDesktop::removeObserver(int token) { observers_.remove(token); }

void HeadlessDesktop::notify(Notification notification, const std::optional<Application>& application) {
  observers_.notify(notification, application);
}

// ---------------------------------------------------------------- menu and status item

void HeadlessDesktop::setMenu(const Menu& menu) {
  // The copy is kept because pick and pickTitled later search it for the item to choose.
  menu_ = menu;
  Json items = Json::array();
  for (const MenuItem& item : menu.items) items.push_back(jsonOf(item));
  journal({{"op", "menu"}, {"items", items}});
}

// The position is only recorded. Opening tells the handler but picks nothing; a choice has to come
// as a separate pick event.
void HeadlessDesktop::popUpMenu(Point at) {
  journal({{"op", "menu-pop-up"}, {"x", number(at.x)}, {"y", number(at.y)}});
  // The menu opens where the pointer is.
  if (menuHandler_) menuHandler_->menuWillOpen();
}

void HeadlessDesktop::createStatusItem(const std::string& autosaveName) {
  // A repeated call changes nothing and leaves no second journal record.
  if (statusItem_) return;
  statusItem_ = true;
  journal({{"op", "status-item"}, {"autosaveName", autosaveName}, {"length", "variable"}});
}

void HeadlessDesktop::setStatusButton(const StatusButton& button) {
  statusButton_ = button;
  journal({{"op", "status-button"},
           {"image", button.image ? jsonOf(*button.image) : Json(nullptr)},
           {"title", button.title},
           {"toolTip", button.toolTip},
           {"accessibilityLabel", button.accessibilityLabel}});
}

bool HeadlessDesktop::hasSymbol(const std::string& name) {
  if (name.empty()) return false;
  return !symbols_ || symbols_->count(name);
}

// ---------------------------------------------------------------- hot keys

HotKeyRegistration HeadlessDesktop::registerHotKey(uint32_t keyCode, uint32_t modifiers, HotKeyID id,
                                                   uint32_t options) {
  HotKeyRegistration registration;
  // A combination can be taken in two ways: the scene assigns it to another program, or the
  // launcher has already registered it. The second check keeps combinations unique in hotKeys_,
  // which pressHotKey relies on.
  bool taken = takenHotKeys_.count({keyCode, modifiers}) > 0;
  for (const auto& [handle, existing] : hotKeys_)
    if (existing.keyCode == keyCode && existing.modifiers == modifiers) taken = true;
  if (taken) {
    registration.status = kHotKeyExists;
  } else {
    // Handles count upwards and are not reused: after handle 1 is released, the next registration
    // gets 2, so a stale handle cannot release a newer hot key. A refused registration uses up no
    // number.
    registration.handle = nextHandle_++;
    hotKeys_[registration.handle] = Registration{keyCode, modifiers, id, options};
  }
  journal({{"op", "hotkey-register"},
           {"code", keyCode},
           {"modifiers", modifiers},
           {"signature", fourCharText(id.signature)},
           {"id", id.id},
           {"options", options},
           {"status", registration.status},
           {"handle", registration.handle}});
  return registration;
}

// An unknown handle is journaled too, but with only the handle and the kHotKeyInvalid status, as
// there is no registration to describe. Releasing the same handle twice therefore gives kNoError
// first and kHotKeyInvalid second.
int32_t HeadlessDesktop::unregisterHotKey(HotKeyHandle handle) {
  auto it = hotKeys_.find(handle);
  Json record = {{"op", "hotkey-unregister"}, {"handle", handle}};
  int32_t status = kHotKeyInvalid;
  if (it != hotKeys_.end()) {
    // These fields must be copied before the erase below, which invalidates the iterator.
    record["code"] = it->second.keyCode;
    record["modifiers"] = it->second.modifiers;
    record["signature"] = fourCharText(it->second.id.signature);
    record["id"] = it->second.id.id;
    hotKeys_.erase(it);
    status = kNoError;
  }
  record["status"] = status;
  journal(record);
  return status;
}

int HeadlessDesktop::addHotKeyHandler(HotKeyPressedHandler handler) { return hotKeyHandlers_.add(std::move(handler)); }

void HeadlessDesktop::removeHotKeyHandler(int token) { hotKeyHandlers_.remove(token); }

std::optional<int32_t> HeadlessDesktop::press(const Registration& registration) {
  return hotKeyHandlers_.press(registration.id);
}

std::optional<int32_t> HeadlessDesktop::pressHotKey(uint32_t keyCode, uint32_t modifiers) {
  // At most one registration can match. Combinations that the scene gives to other programs are
  // not in this map, so pressing one returns nothing. A handler may unregister the key while it
  // runs: the id is passed on by value and the loop ends with this return.
  for (const auto& [handle, registration] : hotKeys_)
    if (registration.keyCode == keyCode && registration.modifiers == modifiers) return press(registration);
  return std::nullopt;
}

std::optional<int32_t> HeadlessDesktop::pressHotKey(HotKeyID id) {
  // Ids are not checked for uniqueness at registration. If two hot keys share one, the lowest
  // handle, and so the oldest registration, is pressed.
  for (const auto& [handle, registration] : hotKeys_)
    if (registration.id == id) return press(registration);
  return std::nullopt;
}

// ---------------------------------------------------------------- badge panel

void HeadlessDesktop::makeBadgePanel(const BadgeLook& look) {
  badgeMade_ = true;
  journal({{"op", "badge-panel"},
           {"width", number(look.width)},
           {"height", number(look.height)},
           {"level", look.level},
           {"collectionBehavior", look.collectionBehavior},
           {"backgroundAlpha", look.backgroundAlpha},
           {"cornerRadius", number(look.cornerRadius)},
           {"fontSize", number(look.fontSize)},
           {"fontWeight", number(look.fontWeight)},
           {"labelHeight", number(look.labelHeight)},
           {"nonactivating", true},
           {"ignoresMouseEvents", true}});
}

void HeadlessDesktop::showBadgePanel(const std::string& text, Rect frame) {
  badgeVisible_ = true;
  // "made" records whether makeBadgePanel was called earlier; showing the panel is not refused
  // when it wasn't.
  journal({{"op", "badge-show"}, {"text", text}, {"frame", jsonOf(frame)}, {"made", badgeMade_}});
}

void HeadlessDesktop::hideBadgePanel() {
  badgeVisible_ = false;
  journal({{"op", "badge-hide"}});
}

// ---------------------------------------------------------------- alert, URLs

size_t HeadlessDesktop::runModalAlert(const Alert& alert) {
  // The scene's answer is limited to the last button: answer 5 with two buttons gives 1. An alert
  // without buttons is handled first, because size() - 1 would wrap around to a huge number.
  size_t answer = alert.buttons.empty() ? 0 : std::min(alertAnswer_, alert.buttons.size() - 1);
  journal({{"op", "alert"},
           {"message", alert.message},
           {"informativeText", alert.informativeText},
           {"buttons", alert.buttons},
           {"answer", answer}});
  return answer;
}

bool HeadlessDesktop::openURL(const std::string& url) {
  // Written before the URL is handed over, so the record shows the request and not whether opening
  // it succeeded.
  journal({{"op", "open-url"}, {"url", url}});
  return openWithTheSystem(mainQueue_, url);
}

// Only the journal shows the claim; no state is kept, and URLs arrive through openURLs or urlEvent
// regardless of the schemes given here.
void HeadlessDesktop::claimURLSchemes(const std::vector<std::string>& schemes, const URLOpener& opener) {
  journal({{"op", "url-schemes"},
           {"schemes", schemes},
           {"name", opener.name},
           {"program", opener.program},
           {"arguments", opener.arguments}});
}

// ---------------------------------------------------------------- events

bool HeadlessDesktop::activate(pid_t pid) {
  auto application = applicationOf(pid);
  if (!application) return false;
  if (frontPid_ == pid) return true;
  frontPid_ = pid;
  notify(pid == ownPid_ ? Notification::launcherBecameActive : Notification::applicationActivated, application);
  return true;
}

bool HeadlessDesktop::activate(const std::string& bundleIdentifier) {
  // The loop runs over a copy of the list, so observers called by activate may launch or terminate
  // applications without disturbing it.
  for (const Application& application : runningApplications())
    if (application.bundleIdentifier == bundleIdentifier) return activate(application.pid);
  return false;
}

bool HeadlessDesktop::launch(const Application& application) {
  // applicationOf also knows the launcher, so its own pid is refused along with those already
  // running. A launched application does not come to the front by itself.
  if (application.pid <= 0 || applicationOf(application.pid)) return false;
  Application launched = application;
  launched.terminated = false;
  applications_.push_back(launched);
  notify(Notification::applicationLaunched, launched);
  return true;
}

// The launcher is not in applications_, so its own pid gives false; ending the launcher goes
// through quit.
bool HeadlessDesktop::terminate(pid_t pid) {
  for (auto it = applications_.begin(); it != applications_.end(); ++it) {
    if (it->pid != pid) continue;
    // Copied before the erase so that observers can still be told who ended. The list, the front
    // pid and the windows are all updated before they are notified, so an observer that queries
    // the desktop finds the application gone.
    Application ended = *it;
    ended.terminated = true;
    applications_.erase(it);
    if (frontPid_ == pid) frontPid_ = 0;
    std::erase_if(windows_, [pid](const Window& window) { return window.ownerPid == pid; });
    notify(Notification::applicationTerminated, ended);
    // Returning here matters: the erase, and whatever the observers did, leave the iterator
    // unusable.
    return true;
  }
  return false;
}

// Asking for the state the application already has succeeds without a notification. The launcher's
// own pid gives false, as it is not in this list.
bool HeadlessDesktop::hide(pid_t pid, bool hidden) {
  for (Application& application : applications_) {
    if (application.pid != pid) continue;
    if (application.hidden == hidden) return true;
    application.hidden = hidden;
    notify(hidden ? Notification::applicationHidden : Notification::applicationUnhidden, application);
    return true;
  }
  return false;
}

namespace {

// Depth-first search in menu order. The pointer returned points into the given items, so it is
// valid only until the menu is replaced; callers copy the item before calling the handler.
const MenuItem* findItem(const std::vector<MenuItem>& items, const std::function<bool(const MenuItem&)>& matches) {
  for (const MenuItem& item : items) {
    if (item.separator) continue;
    if (item.enabled && item.pickable && matches(item)) return &item;
    // Submenus are searched even when their parent is disabled or not pickable, so an enabled
    // child of a disabled item can still be found.
    if (const MenuItem* found = findItem(item.submenu, matches)) return found;
  }
  return nullptr;
}

}  // namespace

bool HeadlessDesktop::pick(const std::string& wanted) {
  // A represented value takes the identifier's place. An item with value "a" and identifier "b"
  // matches "a" but not "b"; the identifier counts only for items without a value.
  const MenuItem* item = findItem(menu_.items, [&](const MenuItem& item) {
    return item.representedValue ? *item.representedValue == wanted : item.identifier == wanted;
  });
  if (!item || !menuHandler_) return false;
  MenuItem picked = *item;  // the handler may replace the menu
  menuHandler_->picked(picked);
  return true;
}

// When several items share a title, the first pickable one in depth-first order is chosen.
bool HeadlessDesktop::pickTitled(const std::string& title) {
  const MenuItem* item = findItem(menu_.items, [&](const MenuItem& item) { return item.title == title; });
  if (!item || !menuHandler_) return false;
  MenuItem picked = *item;
  menuHandler_->picked(picked);
  return true;
}

// Has the same effect on the handler as popUpMenu, but leaves no journal record because the user,
// not the launcher, opens the menu.
bool HeadlessDesktop::openMenu() {
  if (!menuHandler_) return false;
  menuHandler_->menuWillOpen();
  return true;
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
  // Without a provider the answer is this text, not an empty optional, so the caller can tell that
  // nobody took the request.
  if (!services_) return std::string("No services provider");
  return services_(files, userData);
}

bool HeadlessDesktop::displayChange(uint32_t flags) {
  if (!display_) return false;
  display_(flags);
  return true;
}

// ---------------------------------------------------------------- journal

void HeadlessDesktop::journal(Json record) {
  // The one place that decides whether records are written, which lets callers journal without
  // checking the folder or onlyLooks_ themselves.
  if (folder_.empty() || onlyLooks_) return;
  record["at"] = base::clockNow();
  base::appendLine(base::joinPath(folder_, "journal.jsonl"), base::compact(record));
}

Json HeadlessDesktop::jsonOf(const Image& image) {
  Json json = symbolJson(image.symbol);
  json["template"] = image.isTemplate;
  if (image.badge) json["badge"] = symbolJson(*image.badge);
  return json;
}

// Recurses through submenus, so one record holds the whole tree. A separator is reduced to a
// single key, and readers must not expect a title or identifier on it.
Json HeadlessDesktop::jsonOf(const MenuItem& item) {
  if (item.separator) return {{"separator", true}};
  Json json = {{"title", item.title},
               {"identifier", item.identifier},
               {"represented", item.representedValue ? Json(*item.representedValue) : Json(nullptr)},
               {"enabled", item.enabled},
               {"action", item.pickable},
               {"key", item.keyEquivalent},
               {"modifiers", item.modifierMask},
               {"image", item.image ? jsonOf(*item.image) : Json(nullptr)}};
  if (item.image) json["imageVisible"] = item.prefersImageVisible;
  // Depends on the flag and not on the children, so a submenu that is still empty is written with
  // an empty "items" list.
  if (item.hasSubmenu) {
    Json items = Json::array();
    for (const MenuItem& child : item.submenu) items.push_back(jsonOf(child));
    json["submenu"] = {{"title", item.submenuTitle}, {"items", items}};
  }
  return json;
}

Json HeadlessDesktop::jsonOf(const Rect& rect) {
  return {{"x", number(rect.x)}, {"y", number(rect.y)}, {"width", number(rect.width)}, {"height", number(rect.height)}};
}

Json HeadlessDesktop::number(double value) {
  // 24.0 is written as 24, while 0.5 stays a double. Infinity equals its own floor, so finiteness
  // is tested as well. The limit lies below 2^53, up to which a double holds each integer exactly,
  // and it keeps the cast within int64_t; larger values stay doubles.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15) return int64_t(value);
  return value;
}

}  // namespace desktop
