/*
 * Presents the windows the window manager lists on the X root window as running applications, and
 * reports their changes. Each window is identified once and cached as a Client; a snapshot then
 * merges the windows that share a key into one Application. With a notify callback, property
 * events refresh the cache, and each new snapshot is compared with the last to find launches, ends
 * and changes of hiding. Without one nothing is watched, so snapshots and window listings empty
 * the cache first. The launcher's own windows are left out of snapshots and answered by own().
 */
#include "platform/desktop/Ewmh.h"

#include <algorithm>

#include <xcb/res.h>

namespace desktop::x11 {

namespace {

constexpr uint32_t kAllWorkspaces = 0xFFFFFFFF;
// Source indication of an activation request: a pager, which the window
// manager obeys (it is the user's wish relayed), unlike an application's
// own request, which focus-stealing prevention may turn down.
constexpr uint32_t kFromAPager = 2;

// Accepts a bare id, a file name or a full path: "/a/b/foo.desktop" gives "foo". The path goes
// first, then the 8 characters of the suffix.
std::string withoutDesktopSuffix(std::string id) {
  if (size_t slash = id.rfind('/'); slash != std::string::npos) id.erase(0, slash + 1);
  if (id.ends_with(".desktop")) id.resize(id.size() - 8);
  return id;
}

}  // namespace

Ewmh::Ewmh(Connection& x, pid_t ownPid, std::string ownBundleIdentifier, Notify notify)
    : x_(x), ownPid_(ownPid), ownBundleIdentifier_(std::move(ownBundleIdentifier)), notify_(std::move(notify)) {
  x_.internAll({"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_WM_PID",
                "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_ABOVE", "_NET_WM_WINDOW_TYPE",
                "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_DESKTOP",
                "_NET_CURRENT_DESKTOP", "_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"});
  if (!notify_) return;
  listener_ = x_.listen([this](const xcb_generic_event_t& event) { onEvent(event); });
  // The applications already running form the baseline, so they are not reported as launched when
  // the first event arrives. Taking the snapshot also selects property events on their windows.
  last_ = snapshot();
  lastFront_ = frontKey();
}

Ewmh::~Ewmh() {
  // The listener holds `this`, so it must not outlive the object.
  if (listener_) x_.unlisten(listener_);
}

Application Ewmh::own() const {
  Application application;
  application.bundleIdentifier = ownBundleIdentifier_;
  application.pid = ownPid_;
  application.policy = ownPolicy_;
  return application;
}

// ---------------------------------------------------------------- windows

pid_t Ewmh::pidOf(xcb_window_t window) {
  std::vector<uint32_t> pid = x_.values(window, x_.atom("_NET_WM_PID"));
  // pid_t is signed, so a value from 0x80000000 up would turn negative. Such values and 0 count as
  // unknown, and the server is asked instead.
  if (!pid.empty() && pid[0] > 0 && pid[0] < 0x80000000u) return pid_t(pid[0]);
  if (!x_.hasXRes()) return 0;
  // The server knows the process of a local client even when the client
  // never said (xmessage sets no _NET_WM_PID).
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto cookie = xcb_res_query_client_ids(x_.xcb(), 1, &spec);
  Owned<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(x_.xcb(), cookie, nullptr));
  if (!reply) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    uint32_t value = xcb_res_client_id_value_value(it.data)[0];
    if (value > 0 && value < 0x80000000u) return pid_t(value);
  }
  return 0;
}

void Ewmh::identify(xcb_window_t window, Client& client) {
  // The id is sought from the most explicit source to the vaguest: the GTK property, the KDE one,
  // then the window class and the instance name matched against StartupWMClass. An id the window
  // states itself is kept even when no entry has it, and the class is then not looked up. With
  // WM_CLASS "xterm", "XTerm" and no match at all, both identifier and name become "XTerm".
  client.pid = pidOf(window);
  std::vector<std::string> names = x_.texts(window, XCB_ATOM_WM_CLASS);  // instance, class
  std::string instance = names.size() > 0 ? names[0] : "";
  std::string wmClass = names.size() > 1 && !names[1].empty() ? names[1] : instance;
  std::string id;
  std::optional<DesktopEntry> entry;
  if (auto gtk = x_.text(window, x_.atom("_GTK_APPLICATION_ID"))) id = *gtk;
  else if (auto kde = x_.text(window, x_.atom("_KDE_NET_WM_DESKTOP_FILE"))) id = withoutDesktopSuffix(*kde);
  if (!id.empty()) entry = entries_.byId(id);
  if (id.empty() && !wmClass.empty()) entry = entries_.byWMClass(wmClass);
  if (id.empty() && !entry && !instance.empty()) entry = entries_.byWMClass(instance);
  if (entry && id.empty()) id = entry->id;
  Application& application = client.application;
  application.bundleIdentifier = id.empty() ? wmClass : id;
  application.name = entry ? entry->name : (wmClass.empty() ? id : wmClass);
  application.path = entry ? entry->path : "";
  application.pid = client.pid;
  // The key decides which windows form one application. Windows of one process share "pid:7";
  // those without a known process fall back to "class:XTerm", so they still group by identifier.
  client.key = client.pid > 0 ? "pid:" + std::to_string(client.pid) : "class:" + application.bundleIdentifier;
}

void Ewmh::readState(xcb_window_t window, Client& client) {
  std::vector<uint32_t> states = x_.values(window, x_.atom("_NET_WM_STATE"));
  client.hidden = std::count(states.begin(), states.end(), x_.atom("_NET_WM_STATE_HIDDEN")) > 0;
  bool above = std::count(states.begin(), states.end(), x_.atom("_NET_WM_STATE_ABOVE")) > 0;
  std::vector<uint32_t> types = x_.values(window, x_.atom("_NET_WM_WINDOW_TYPE"));
  // A window may list several types in order of preference; only the first is looked at. One
  // without a type, or with another such as a dialog, counts as normal.
  client.desktopElement = !types.empty() && types[0] == x_.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  bool dock = !types.empty() && types[0] == x_.atom("_NET_WM_WINDOW_TYPE_DOCK");
  client.normal = !dock && !client.desktopElement;
  // Panels sit at the status-window level, "keep above" windows at the
  // floating level, everything else with the ordinary windows.
  client.layer = dock ? kStatusWindowLevel : above ? 3 : kNormalWindowLevel;
  std::vector<uint32_t> workspace = x_.values(window, x_.atom("_NET_WM_DESKTOP"));
  // A window that names no workspace is taken to be on all of them, so onScreenWindows does not
  // leave it out.
  client.workspace = workspace.empty() ? kAllWorkspaces : workspace[0];
}

// Returns the cached record or builds it on first sight. The identity is not read again while the
// record lives; onEvent refreshes only what readState reads. The reference ends when a snapshot
// erases the record, so copy what is needed before taking one.
Ewmh::Client& Ewmh::client(xcb_window_t window) {
  auto it = clients_.find(window);
  if (it != clients_.end()) return it->second;
  Client& client = clients_[window];
  identify(window, client);
  readState(window, client);
  if (notify_) {
    // State changes (hidden, moved to another workspace) come as property
    // changes of the window itself.
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(x_.xcb(), window, XCB_CW_EVENT_MASK, &mask);
  }
  return client;
}

std::vector<xcb_window_t> Ewmh::clientList() { return x_.values(x_.root(), x_.atom("_NET_CLIENT_LIST")); }

xcb_window_t Ewmh::activeWindow() {
  std::vector<uint32_t> active = x_.values(x_.root(), x_.atom("_NET_ACTIVE_WINDOW"));
  return active.empty() ? XCB_NONE : active[0];
}

// ---------------------------------------------------------------- applications

Ewmh::Snapshot Ewmh::snapshot() {
  std::vector<xcb_window_t> windows = clientList();
  // Forget windows that left (and everything, when nothing is watched: the
  // answers must then be fresh).
  if (!notify_) clients_.clear();
  std::erase_if(clients_, [&](const auto& entry) {
    return std::find(windows.begin(), windows.end(), entry.first) == windows.end();
  });
  Snapshot snapshot;
  for (xcb_window_t window : windows) {
    const Client& found = client(window);
    // The launcher is added by running() itself, and the desktop's background window is not an
    // application to list.
    if (found.pid == ownPid_ || found.desktopElement) continue;
    auto [it, fresh] = snapshot.applications.try_emplace(found.key, found.application);
    Application& application = it->second;
    if (fresh) {
      snapshot.order.push_back(found.key);
      application.hidden = found.hidden;
      application.policy = found.normal ? ActivationPolicy::regular : ActivationPolicy::accessory;
      continue;
    }
    // An application is hidden only when all its windows are: one hidden and one visible window
    // make it visible. Likewise a single normal window makes it regular, even if a panel of the
    // same process came first.
    application.hidden = application.hidden && found.hidden;
    if (found.normal) application.policy = ActivationPolicy::regular;
  }
  return snapshot;
}

std::vector<Application> Ewmh::running() {
  Snapshot now = snapshot();
  std::vector<Application> all;
  for (const std::string& key : now.order) all.push_back(now.applications[key]);
  all.push_back(own());
  return all;
}

std::optional<Application> Ewmh::applicationOf(pid_t pid) {
  if (pid == ownPid_) return own();
  // Windows of unknown process carry pid 0, so a request for 0 must not match them.
  for (const Application& application : running())
    if (application.pid == pid && pid > 0) return application;
  return std::nullopt;
}

std::optional<Application> Ewmh::applicationOfWindow(xcb_window_t window) {
  if (window == XCB_NONE) return std::nullopt;
  const Client& found = client(window);
  if (found.pid == ownPid_) return own();
  std::string key = found.key;  // the snapshot may forget the window
  // The answer comes from the merged application, not from this window's record, so its hidden
  // state and policy cover all its windows. A desktop background window yields nothing unless the
  // same process has other windows.
  Snapshot now = snapshot();
  auto it = now.applications.find(key);
  if (it == now.applications.end()) return std::nullopt;
  return it->second;
}

std::optional<Application> Ewmh::front() { return applicationOfWindow(activeWindow()); }

bool Ewmh::ownIsActive() {
  xcb_window_t window = activeWindow();
  return window != XCB_NONE && client(window).pid == ownPid_;
}

// Gives a comparable name for what is in front: empty for no window, "own" for the launcher,
// otherwise the client key. Client keys start with "pid:" or "class:", so none can equal "own".
std::string Ewmh::frontKey() {
  xcb_window_t window = activeWindow();
  if (window == XCB_NONE) return "";
  const Client& found = client(window);
  return found.pid == ownPid_ ? "own" : found.key;
}

bool Ewmh::activate(pid_t pid) {
  if (pid <= 0) return false;
  std::vector<xcb_window_t> stacking = x_.values(x_.root(), x_.atom("_NET_CLIENT_LIST_STACKING"));
  if (stacking.empty()) stacking = clientList();
  // The stacking list runs from bottom to top, so walking it backwards finds the application's
  // topmost window. True means that the request was sent, not that the window manager has acted on
  // it.
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    const Client& found = client(*it);
    if (found.pid != pid || found.desktopElement) continue;
    x_.sendToRoot(*it, x_.atom("_NET_ACTIVE_WINDOW"), {kFromAPager, x_.lastTime(), activeWindow()});
    // xcb buffers requests; without the flush this one could wait until something else is sent.
    x_.flush();
    return true;
  }
  return false;
}

std::vector<Window> Ewmh::onScreenWindows(const Spaces& spaces) {
  if (!notify_) clients_.clear();
  std::vector<xcb_window_t> stacking = x_.values(x_.root(), x_.atom("_NET_CLIENT_LIST_STACKING"));
  std::vector<uint32_t> current = x_.values(x_.root(), x_.atom("_NET_CURRENT_DESKTOP"));
  struct Asked {
    xcb_window_t window;
    const Client* client;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
  };
  std::vector<Asked> asked;
  // Walks from the top down, so the result is ordered front to back. The launcher's own windows
  // are included here, unlike in a snapshot.
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    const Client& found = client(*it);
    // When the current workspace is unknown, no window is treated as being elsewhere.
    bool elsewhere = !current.empty() && found.workspace != kAllWorkspaces && found.workspace != current[0];
    if (found.hidden || found.desktopElement || elsewhere) continue;
    // The three requests go out for all windows before any reply is awaited, which saves a round
    // trip per request. The origin is translated to the root because a window's geometry is
    // relative to its parent, often a frame of the window manager. `asked` points into the client
    // cache, so nothing may be erased from it until the second loop ends.
    asked.push_back({*it, &found, xcb_get_window_attributes(x_.xcb(), *it), xcb_get_geometry(x_.xcb(), *it),
                     xcb_translate_coordinates(x_.xcb(), *it, x_.root(), 0, 0)});
  }
  std::vector<Window> windows;
  for (const Asked& one : asked) {
    Owned<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(x_.xcb(), one.attributes, nullptr));
    Owned<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x_.xcb(), one.geometry, nullptr));
    Owned<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(x_.xcb(), one.origin, nullptr));
    // Tested only after all three replies are collected, so that none is left waiting in the
    // connection. A window destroyed in the meantime has no attributes and is skipped.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    Window window;
    if (one.client->pid > 0) window.ownerPid = one.client->pid;
    window.layer = one.client->layer;
    if (geometry && origin)
      window.bounds = spaces.windowServer({origin->dst_x, origin->dst_y, geometry->width, geometry->height});
    windows.push_back(window);
  }
  return windows;
}

// ---------------------------------------------------------------- notifications

void Ewmh::tell(Notification notification, const Application& application) {
  if (notify_) notify_(notification, application);
}

void Ewmh::onEvent(const xcb_generic_event_t& event) {
  // The top bit marks an event sent by another client rather than by the server, and is masked off
  // to compare the type.
  if ((event.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return;
  const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
  if (change.window == x_.root()) {
    if (change.atom == x_.atom("_NET_CLIENT_LIST")) clientsChanged();
    else if (change.atom == x_.atom("_NET_ACTIVE_WINDOW")) activeChanged();
    return;
  }
  auto it = clients_.find(change.window);
  if (it == clients_.end()) return;
  if (change.atom == x_.atom("_NET_WM_STATE") || change.atom == x_.atom("_NET_WM_DESKTOP") ||
      change.atom == x_.atom("_NET_WM_WINDOW_TYPE")) {
    // The cached record has to be refreshed first, because clientsChanged reads the cache and
    // would otherwise see no difference. `it` must not be used after that call, which may erase
    // records.
    readState(change.window, it->second);
    clientsChanged();
  }
}

void Ewmh::clientsChanged() {
  Snapshot now = snapshot();
  // Launches are told first, then ends, then changes of hiding. An application that appears
  // already hidden is told as launched only, with its hidden flag set.
  for (const std::string& key : now.order)
    if (!last_.applications.count(key)) tell(Notification::applicationLaunched, now.applications[key]);
  for (const std::string& key : last_.order) {
    if (now.applications.count(key)) continue;
    // Its windows are gone from the new snapshot, so the last known description is sent, marked as
    // terminated.
    Application ended = last_.applications[key];
    ended.terminated = true;
    tell(Notification::applicationTerminated, ended);
  }
  for (const std::string& key : now.order) {
    auto before = last_.applications.find(key);
    if (before == last_.applications.end()) continue;
    const Application& application = now.applications[key];
    if (before->second.hidden != application.hidden)
      tell(application.hidden ? Notification::applicationHidden : Notification::applicationUnhidden, application);
  }
  // Replaced last, since the loops above still need the old state to compare with.
  last_ = std::move(now);
}

void Ewmh::activeChanged() {
  std::string key = frontKey();
  // Moving between two windows of one application keeps the key and tells nothing.
  if (key == lastFront_) return;
  // Stored even when empty, so an application that returns to the front after a moment with no
  // active window is told again: "pid:7", "", "pid:7" makes two activations.
  lastFront_ = key;
  if (key.empty()) return;
  if (key == "own") return tell(Notification::launcherBecameActive, own());
  Snapshot now = snapshot();
  auto it = now.applications.find(key);
  if (it != now.applications.end()) tell(Notification::applicationActivated, it->second);
}

}  // namespace desktop::x11
