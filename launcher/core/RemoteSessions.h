// Remote sessions: whether the launcher's hot keys should give way to a
// remote-desktop application in front, and how a hot key is routed through
// the user's remote bridge.
//
// The bundle names the remote-control applications under
// "TarnwellRemoteMachines" ("bundles", "config", "key", "session"). The user
// turns forwarding on in a switch file (`remoteConfig`, relative to the home
// folder: a JSON object whose member `remoteKey` is the string "1") and
// describes the bridge in "remote-bridge.json" beside it:
//   {"routes": {"⌃⌥K": "köprü", ...}, "press": ["program", "arg", "{key}"]}
// Both files are read on every call, so edits take effect at once.
//
// Applications listed under "session" yield only while they hold an
// established TCP connection; while one of them is in front with forwarding
// on, a 1-second timer on the main queue follows that state and posts the
// session-changed notification whenever it flips. Main queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/Json.h"
#include "base/Loop.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

inline const std::string sessionChanged = "app.tarnwell.remote-session-changed";

struct RemoteBridge {
  std::map<std::string, std::string> routes;  // hot key (without "key:") -> route name
  std::vector<std::string> press;             // program and arguments, never empty
};

class RemoteSessions {
 public:
  // Step 4: the values from an information list's "TarnwellRemoteMachines";
  // `application` is attached at step 16, once it exists.
  explicit RemoteSessions(const base::Json& info);
  RemoteSessions(const RemoteSessions&) = delete;
  RemoteSessions& operator=(const RemoteSessions&) = delete;
  void attach(desktop::Desktop& application) { application_ = &application; }

  // Fixed at step 4.
  base::Json remoteMachines;                 // the object, or null when absent
  std::set<std::string> remoteBundles;       // "bundles"
  std::optional<std::string> remoteConfig;   // "config", made absolute in the home folder
  std::optional<std::string> remoteKey;      // "key"
  std::set<std::string> sessionBundles;      // "session"
  std::optional<std::string> remoteBridgeFile;  // "remote-bridge.json" beside `remoteConfig`
  // Followed while a session application is in front.
  bool sessionLive = false;

  bool forwardingIsOn() const;
  // Whether the first running application with that bundle identifier holds
  // an established TCP connection.
  bool hasALiveSession(const std::string& bundleIdentifier) const;
  void refreshTheSession(const std::optional<std::string>& front);
  bool polling() const { return sessionTimer_ != nullptr; }
  bool yieldsToTheRemote(const std::optional<std::string>& front) const;

  std::optional<RemoteBridge> remoteBridge() const;
  std::optional<std::string> remoteRouteOf(const std::string& key, const std::optional<std::string>& front) const;

  // Runs the bridge's press command, "{key}" replaced by `publishedKey`, as
  // an argument vector, never through a shell. False (with a line on
  // standard error) when it could not be started.
  bool pressRemotely(const std::vector<std::string>& press, const std::string& publishedKey);

  // The session-changed notification (`sessionChanged`): observers run on
  // the main queue, in the order they were added, each time it is posted.
  int observeTheSessionChange(std::function<void()> observer);
  void stopObservingTheSessionChange(int token);
  void postTheSessionChange();

 private:
  std::optional<std::string> frontNow() const;

  desktop::Desktop* application_ = nullptr;
  std::unique_ptr<base::Timer> sessionTimer_;  // present while polling
  std::map<int, std::function<void()>> observers_;
  int nextObserverToken_ = 1;
  // Press processes run until they end; each is dropped after its exit.
  std::list<std::unique_ptr<base::ChildProcess>> presses_;
};

// --- /proc queries, exposed for tests.
// Inodes of the sockets in a /proc/net/tcp or tcp6 table that are in the
// established state.
std::set<uint64_t> establishedInodes(std::string_view table);
// Whether `pid` has a descriptor on an established TCP socket (IPv4 or
// IPv6), seen in its own network namespace. False when anything cannot be
// read.
bool holdsAnEstablishedConnection(pid_t pid);

}  // namespace launcher
