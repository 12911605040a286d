#include "launcher/core/RemoteSessions.h"

#include <dirent.h>
#include <sstream>
#include <unistd.h>

#include "base/Files.h"
#include "launcher/core/Values.h"

namespace launcher {

namespace {

// The established state in the kernel's TCP tables.
constexpr unsigned kEstablished = 0x01;

std::set<std::string> stringSet(const base::Json& object, std::string_view key) {
  std::set<std::string> strings;
  if (const base::Json* array = base::arrayMember(object, key))
    for (const base::Json& item : *array)
      if (item.is_string()) strings.insert(item.get<std::string>());
  return strings;
}

bool contains(const std::set<std::string>& set, const std::optional<std::string>& value) {
  return value && set.count(*value) > 0;
}

std::optional<std::string> frontNow() {
  if (!application) return std::nullopt;
  auto front = application->frontApplication();
  if (!front || front->bundleIdentifier.empty()) return std::nullopt;
  return front->bundleIdentifier;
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
    ssize_t n = readlinkat(dirfd(listing), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;  // closed meanwhile
    std::string_view link(target, size_t(n));
    if (link.rfind("socket:[", 0) != 0 || link.back() != ']') continue;
    uint64_t inode = 0;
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

std::map<int, std::function<void()>>& sessionObservers() {
  static std::map<int, std::function<void()>> observers;
  return observers;
}
int nextObserverToken = 1;

}  // namespace

void createTheRemoteSessionValues(const base::Json& info) {
  const base::Json* machines = base::objectMember(info, "TarnwellRemoteMachines");
  remoteMachines = machines ? *machines : base::Json();
  remoteBundles = machines ? stringSet(*machines, "bundles") : std::set<std::string>();
  remoteConfig.reset();
  remoteKey.reset();
  remoteBridgeFile.reset();
  if (machines) {
    if (auto config = base::stringMember(*machines, "config")) remoteConfig = base::joinPath(base::homeFolder(), *config);
    remoteKey = base::stringMember(*machines, "key");
  }
  sessionBundles = machines ? stringSet(*machines, "session") : std::set<std::string>();
  sessionLive = false;
  sessionTimer.reset();
  if (remoteConfig) remoteBridgeFile = base::joinPath(base::parentFolder(*remoteConfig), "remote-bridge.json");
}

bool forwardingIsOn() {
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
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    try {
      size_t used = 0;
      if (std::stoul(state, &used, 16) != kEstablished || used != state.size()) continue;
      uint64_t number = std::stoull(inode, &used, 10);
      if (used == inode.size() && number != 0) inodes.insert(number);
    } catch (const std::exception&) {
    }
  }
  return inodes;
}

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

bool hasALiveSession(const std::string& bundleIdentifier) {
  if (!application) return false;
  for (const desktop::Application& running : application->runningApplications())
    if (running.bundleIdentifier == bundleIdentifier) return holdsAnEstablishedConnection(running.pid);
  return false;
}

void refreshTheSession(const std::optional<std::string>& front) {
  if (contains(sessionBundles, front) && contains(remoteBundles, front) && forwardingIsOn()) {
    sessionLive = hasALiveSession(*front);
    if (!sessionTimer) {
      sessionTimer = std::make_unique<base::Timer>(base::Loop::main(), 1.0, 1.0, [] {
        bool was = sessionLive;
        refreshTheSession(frontNow());
        if (sessionLive != was) postTheSessionChange();
      });
    }
    return;
  }
  // Dropping the timer from inside its own tick is safe: its handler stays
  // alive until the loop closes it.
  sessionTimer.reset();
  sessionLive = false;
}

bool yieldsToTheRemote(const std::optional<std::string>& front) {
  if (!contains(remoteBundles, front) || !forwardingIsOn()) return false;
  if (!contains(sessionBundles, front)) return true;
  return sessionLive;
}

std::optional<RemoteBridge> remoteBridge() {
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

std::optional<std::string> remoteRouteOf(const std::string& key, const std::optional<std::string>& front) {
  if (!contains(remoteBundles, front) || !forwardingIsOn()) return std::nullopt;
  if (contains(sessionBundles, front) && !sessionLive) return std::nullopt;
  auto bridge = remoteBridge();
  if (!bridge) return std::nullopt;
  std::string bare = key.rfind("key:", 0) == 0 ? key.substr(4) : key;
  auto route = bridge->routes.find(bare);
  if (route == bridge->routes.end()) return std::nullopt;
  return route->second;
}

int observeTheSessionChange(std::function<void()> observer) {
  int token = nextObserverToken++;
  sessionObservers()[token] = std::move(observer);
  return token;
}

void stopObservingTheSessionChange(int token) { sessionObservers().erase(token); }

void postTheSessionChange() {
  // An observer may add or remove observers: walk a copy of the tokens.
  std::vector<int> tokens;
  for (const auto& [token, observer] : sessionObservers()) tokens.push_back(token);
  for (int token : tokens) {
    auto it = sessionObservers().find(token);
    if (it != sessionObservers().end()) {
      std::function<void()> observer = it->second;
      observer();
    }
  }
}

}  // namespace launcher
