/*
 * Answers two questions for a front application: whether hot keys should yield to it, and which
 * remote route a key has. The constructor copies fixed names out of the information list, and the
 * queries then combine them with the switch file, the bridge file and, for session applications,
 * `sessionLive`. refreshTheSession maintains that flag by matching a process's socket inodes
 * against the kernel's TCP tables, and starts or drops the timer that repeats the check. It has to
 * run for a new front application before yieldsToTheRemote or remoteRouteOf is asked about it.
 * pressRemotely is separate: it starts the bridge's command and keeps the process object until its
 * exit has been handled.
 */
#include "launcher/core/RemoteSessions.h"

#include <dirent.h>
#include <sstream>
#include <unistd.h>

extern char** environ;

#include "base/Files.h"

namespace launcher {

namespace {

// The established state in the kernel's TCP tables.
constexpr unsigned kEstablished = 0x01;

// A missing member, or one that is not an array, gives an empty set; items that are not strings
// are skipped and duplicates merge.
std::set<std::string> stringSet(const base::Json& object, std::string_view key) {
  std::set<std::string> strings;
  if (const base::Json* array = base::arrayMember(object, key))
    for (const base::Json& item : *array)
      if (item.is_string()) strings.insert(item.get<std::string>());
  return strings;
}

// An absent value is in no set, so having no front application fails each test built on this.
bool contains(const std::set<std::string>& set, const std::optional<std::string>& value) {
  return value && set.count(*value) > 0;
}

// Inodes of the sockets among `pid`'s open descriptors; absent when the
// descriptor folder cannot be listed.
std::optional<std::set<uint64_t>> socketInodesOf(pid_t pid) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(folder.c_str());
  if (!listing) return std::nullopt;
  std::set<uint64_t> inodes;
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[128];
    // readlinkat does not terminate the text, so the view below is built from the returned length.
    ssize_t n = readlinkat(dirfd(listing), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;  // closed meanwhile
    std::string_view link(target, size_t(n));
    if (link.rfind("socket:[", 0) != 0 || link.back() != ']') continue;
    uint64_t inode = 0;
    // The frame "socket:[" and "]" takes 9 characters, so a longer link has something between
    // them. "socket:[48213]" is 14 long: 5 characters from position 8 give inode 48213. Any other
    // character there discards the link.
    bool digits = link.size() > 9;
    for (char c : link.substr(8, link.size() - 9)) {
      if (c < '0' || c > '9') digits = false;
      inode = inode * 10 + uint64_t(c - '0');
    }
    if (digits) inodes.insert(inode);
  }
  closedir(listing);
  return inodes;
}

}  // namespace

// Without the machines object every field stays empty, and the queries then answer false or absent
// without reading a file.
RemoteSessions::RemoteSessions(const base::Json& info) {
  const base::Json* machines = base::objectMember(info, "TarnwellRemoteMachines");
  if (!machines) return;
  remoteMachines = *machines;
  remoteBundles = stringSet(*machines, "bundles");
  if (auto config = base::stringMember(*machines, "config")) remoteConfig = base::joinPath(base::homeFolder(), *config);
  remoteKey = base::stringMember(*machines, "key");
  sessionBundles = stringSet(*machines, "session");
  // A "config" of "a/switch.json" puts the bridge file at "a/remote-bridge.json" under the home
  // folder.
  if (remoteConfig) remoteBridgeFile = base::joinPath(base::parentFolder(*remoteConfig), "remote-bridge.json");
}

std::optional<std::string> RemoteSessions::frontNow() const {
  if (!application_) return std::nullopt;
  auto front = application_->frontApplication();
  if (!front || front->bundleIdentifier.empty()) return std::nullopt;
  return front->bundleIdentifier;
}

// Anything short of a readable JSON object with exactly the string "1" counts as off, including a
// missing file or key.
bool RemoteSessions::forwardingIsOn() const {
  if (!remoteConfig || !remoteKey) return false;
  auto text = base::readFile(*remoteConfig, 1 << 20);
  if (!text) return false;
  auto object = base::parseJsonObject(*text);
  return object && base::stringMember(*object, *remoteKey) == "1";
}

std::set<uint64_t> establishedInodes(std::string_view table) {
  std::set<uint64_t> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    // Each queue pair and timer pair is one colon-joined word, so ten reads reach the inode
    // column. Shorter rows are skipped.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    try {
      size_t used = 0;
      // `used` must cover the whole word, so a number with trailing characters is refused. The
      // state is hexadecimal: "01" gives 1 and passes, "0A" gives 10 and does not.
      if (std::stoul(state, &used, 16) != kEstablished || used != state.size()) continue;
      uint64_t number = std::stoull(inode, &used, 10);
      // Inode 0 marks a connection that no longer belongs to a socket, so it could not identify a
      // descriptor.
      if (used == inode.size() && number != 0) inodes.insert(number);
    } catch (const std::exception&) {
    }
  }
  return inodes;
}

// The tables list connections without their owner, so ownership is found by intersecting their
// inodes with those of the process's descriptors.
bool holdsAnEstablishedConnection(pid_t pid) {
  if (pid <= 0) return false;
  auto sockets = socketInodesOf(pid);
  if (!sockets || sockets->empty()) return false;
  // The process's own tables: it may live in another network namespace.
  std::string net = "/proc/" + std::to_string(pid) + "/net/";
  for (const char* table : {"tcp", "tcp6"}) {
    auto text = base::readFile(net + table, size_t(256) << 20);
    if (!text) continue;  // no IPv6 on this machine
    for (uint64_t inode : establishedInodes(*text))
      if (sockets->count(inode)) return true;
  }
  return false;
}

// The first match decides: a second running copy with the same identifier is not looked at.
bool RemoteSessions::hasALiveSession(const std::string& bundleIdentifier) const {
  if (!application_) return false;
  for (const desktop::Application& running : application_->runningApplications())
    if (running.bundleIdentifier == bundleIdentifier) return holdsAnEstablishedConnection(running.pid);
  return false;
}

// Called with the new front application, and by the timer with the current one. The set tests come
// first, so the switch file is read only for an application in both sets.
void RemoteSessions::refreshTheSession(const std::optional<std::string>& front) {
  if (contains(sessionBundles, front) && contains(remoteBundles, front) && forwardingIsOn()) {
    sessionLive = hasALiveSession(*front);
    // A tick comes back through here while the timer exists, so the running timer is kept and no
    // second one starts.
    if (!sessionTimer_) {
      sessionTimer_ = std::make_unique<base::Timer>(base::Loop::main(), 1.0, 1.0, [this] {
        // Only a tick compares before and after and posts the change; a direct call updates
        // `sessionLive` silently. If the front application leaves a live session, the next tick
        // sets the flag to false and posts.
        bool was = sessionLive;
        refreshTheSession(frontNow());
        if (sessionLive != was) postTheSessionChange();
      });
    }
    return;
  }
  // Dropping the timer from inside its own tick is safe: its handler stays
  // alive until the loop closes it.
  sessionTimer_.reset();
  sessionLive = false;
}

// A remote application outside "session" yields whenever forwarding is on. One inside it yields by
// the last recorded `sessionLive`; nothing is probed here.
bool RemoteSessions::yieldsToTheRemote(const std::optional<std::string>& front) const {
  if (!contains(remoteBundles, front) || !forwardingIsOn()) return false;
  if (!contains(sessionBundles, front)) return true;
  return sessionLive;
}

// All or nothing: one route or press part that is not a string rejects the whole bridge. An empty
// "routes" is accepted, an empty "press" is not.
std::optional<RemoteBridge> RemoteSessions::remoteBridge() const {
  if (!remoteBridgeFile) return std::nullopt;
  auto text = base::readFile(*remoteBridgeFile, 1 << 20);
  if (!text) return std::nullopt;
  auto object = base::parseJsonObject(*text);
  if (!object) return std::nullopt;
  const base::Json* routes = base::objectMember(*object, "routes");
  const base::Json* press = base::arrayMember(*object, "press");
  if (!routes || !press || press->empty()) return std::nullopt;
  RemoteBridge bridge;
  for (const auto& [key, route] : routes->items()) {
    if (!route.is_string()) return std::nullopt;
    bridge.routes[key] = route.get<std::string>();
  }
  for (const base::Json& part : *press) {
    if (!part.is_string()) return std::nullopt;
    bridge.press.push_back(part.get<std::string>());
  }
  return bridge;
}

std::optional<std::string> RemoteSessions::remoteRouteOf(const std::string& key,
                                                         const std::optional<std::string>& front) const {
  if (!contains(remoteBundles, front) || !forwardingIsOn()) return std::nullopt;
  if (contains(sessionBundles, front) && !sessionLive) return std::nullopt;
  auto bridge = remoteBridge();
  if (!bridge) return std::nullopt;
  // Routes are stored without the prefix, so "key:⌃⌥K" is looked up as "⌃⌥K".
  std::string bare = key.rfind("key:", 0) == 0 ? key.substr(4) : key;
  auto route = bridge->routes.find(bare);
  if (route == bridge->routes.end()) return std::nullopt;
  return route->second;
}

// `press` must not be empty, since its first part names the program. Only a part equal to "{key}"
// is replaced; "--key={key}" is passed as it stands.
bool RemoteSessions::pressRemotely(const std::vector<std::string>& press, const std::string& publishedKey) {
  base::ChildProcess::Options options;
  for (size_t i = 0; i < press.size(); i++) {
    std::string part = press[i] == "{key}" ? publishedKey : press[i];
    if (i == 0)
      options.program = part;
    else
      options.arguments.push_back(part);
  }
  for (char** entry = environ; entry && *entry; entry++) options.environment.push_back(*entry);
  options.input = base::ChildProcess::Stream::null();
  auto process = std::make_unique<base::ChildProcess>(base::Loop::main(), std::move(options));
  base::ChildProcess* started = process.get();
  // Stored before the start so the exit handler can capture its position. List iterators stay
  // valid while other presses are added or erased.
  auto position = presses_.insert(presses_.end(), std::move(process));
  started->onExit([this, position](int64_t, int) {
    // Not from inside the process's own exit handler.
    base::Loop::main().post([this, position] { presses_.erase(position); });
  });
  std::string error;
  if (!started->start(&error)) {
    presses_.erase(position);
    base::writeAll(2, "remote press failed: " + error + "\n");
    return false;
  }
  return true;
}

int RemoteSessions::observeTheSessionChange(std::function<void()> observer) {
  // Tokens count up and the map walks them in ascending order, which keeps observers in the order
  // they were added.
  int token = nextObserverToken_++;
  observers_[token] = std::move(observer);
  return token;
}

void RemoteSessions::stopObservingTheSessionChange(int token) { observers_.erase(token); }

void RemoteSessions::postTheSessionChange() {
  // An observer may add or remove observers: walk a copy of the tokens.
  std::vector<int> tokens;
  for (const auto& [token, observer] : observers_) tokens.push_back(token);
  for (int token : tokens) {
    // Looked up again because an earlier observer may have removed this one. Observers added
    // during the walk wait for the next post.
    auto it = observers_.find(token);
    if (it != observers_.end()) {
      // The copy keeps the function alive if the observer removes itself while running.
      std::function<void()> observer = it->second;
      observer();
    }
  }
}

}  // namespace launcher
