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

namespace launcher {

// 4. Created from the information list's "TarnwellRemoteMachines".
inline base::Json remoteMachines;                 // the object, or null when absent
inline std::set<std::string> remoteBundles;       // "bundles"
inline std::optional<std::string> remoteConfig;   // "config", made absolute in the home folder
inline std::optional<std::string> remoteKey;      // "key"
inline std::set<std::string> sessionBundles;      // "session"
inline bool sessionLive = false;
inline std::unique_ptr<base::Timer> sessionTimer;  // present while polling
inline const std::string sessionChanged = "app.tarnwell.remote-session-changed";
inline std::optional<std::string> remoteBridgeFile;  // "remote-bridge.json" beside `remoteConfig`

// Step 4: the values above from an information list.
void createTheRemoteSessionValues(const base::Json& info);

bool forwardingIsOn();
// Whether the first running application with that bundle identifier holds
// an established TCP connection.
bool hasALiveSession(const std::string& bundleIdentifier);
void refreshTheSession(const std::optional<std::string>& front);
bool yieldsToTheRemote(const std::optional<std::string>& front);

struct RemoteBridge {
  std::map<std::string, std::string> routes;  // hot key (without "key:") -> route name
  std::vector<std::string> press;             // program and arguments, never empty
};
std::optional<RemoteBridge> remoteBridge();
std::optional<std::string> remoteRouteOf(const std::string& key, const std::optional<std::string>& front);

// The session-changed notification (`sessionChanged`): observers run on the
// main queue, in the order they were added, each time it is posted.
int observeTheSessionChange(std::function<void()> observer);
void stopObservingTheSessionChange(int token);
void postTheSessionChange();

// --- /proc queries, exposed for tests.
// Inodes of the sockets in a /proc/net/tcp or tcp6 table that are in the
// established state.
std::set<uint64_t> establishedInodes(std::string_view table);
// Whether `pid` has a descriptor on an established TCP socket (IPv4 or
// IPv6), seen in its own network namespace. False when anything cannot be
// read.
bool holdsAnEstablishedConnection(pid_t pid);

}  // namespace launcher
