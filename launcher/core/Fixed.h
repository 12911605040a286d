// What the launcher fixes at start-up, before its child starts.
//
// The start-up sequence (launcher/app/Startup.cpp) fills one `Fixed` on the
// main thread, member by member in the order of its numbered steps, and hands
// it on as `const Fixed&`: nothing here changes once the child runs, which is
// why the reader of the child's output may read it from its own thread. The
// names are the process-wide values' own.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/Json.h"

namespace launcher {

// Keys, names and limits that never change.
inline const std::string bunInBundleKey = "bunInBundle";
inline const std::string linkExtensionKey = "TarnwellLinkExtension";
inline const std::string linkRelayPrefixKey = "TarnwellLinkRelayPrefix";
// The largest link file, and the largest URL text taken from the desktop or a host.
inline constexpr size_t linkFileBytes = 32768;
inline const std::vector<std::string> callerSessionPrefixes = {"CLAUDE_CODE_"};
inline const std::vector<std::string> callerSessionNames = {"CLAUDECODE", "CODEX_THREAD_ID"};
inline const std::vector<std::string> codeInjectingNames = {"BUN_OPTIONS", "BUN_BE_BUN", "NODE_OPTIONS"};
inline const std::string displayChangeKey = "TarnwellDisplayChangeURL";
inline const std::string displayChangeSource = "display-change";
inline const std::string hostRowPrefix = "host.";
inline constexpr pid_t launchdPid = 1;
inline constexpr double stuckShellGraceSeconds = 3.0;

struct Fixed {
  // 1
  std::string bundle;  // the bundle folder (…/Foo.app)
  pid_t bornUnder = 0;
  std::vector<std::string> commandLine;  // arguments without the program path
  // Also fixed in step 1, for restarting: the launcher's own executable, its
  // argument 0, and the Info.plist read once (empty object when unreadable).
  std::string selfExecutable;
  std::string argumentZero;
  base::Json infoList = base::Json::object();
  // 2: "--open-url <url>" hands the application a URL; it is then not part
  // of `commandLine`.
  std::optional<std::string> openedURL;

  // 6
  std::vector<std::string> resources;     // paths of Contents/Resources entries
  std::vector<std::string> runtimeFiles;  // those ending in "-runtime.json"
  std::string identity;
  std::string executableName;
  std::string runtimeFile;

  // 8
  base::Json runtimeObject = base::Json::object();
  std::map<std::string, std::string> runtime;  // string members, "~/" expanded
  std::string unit;
  std::string prefix;
  base::Json info = base::Json::object();
  std::optional<std::string> helperBundle;
  std::optional<std::string> frozen;
  std::optional<std::string> bunInBundle;
  std::string executable;

  // 9
  std::set<std::string> schemes;             // lower-cased
  base::Json services = base::Json::array();  // "NSServices" objects
  std::optional<std::string> linkExtension;   // lower-cased
  std::optional<std::string> linkRelayPrefix;  // lower-cased
  bool piped = false;
  bool drawsTheChildsMenu = false;

  // 10
  std::map<std::string, std::string> environment;  // the child's
  bool hostedByItsParent = false;
  double rootWaitSeconds = 0;

  // 14
  std::string linkLog;
  // 17
  std::optional<std::string> displayChangeURL;  // only a URL in one of `schemes`
  // 18
  bool hosted = false;
  std::string menuDirectory;
  std::string menuFile;
  std::string menuSocketPath;
  // 19
  bool tellsTheChildItOpened = false;
  bool tellsTheChildTheFront = false;
  // 24
  bool hostsTheChildsPanel = false;  // `piped` and runtime "panel" = "host"
  bool childOwnsHotKeys = false;     // `piped` and runtime "hotkeys" = "child"
  // 25
  std::string rootWaitFile;

  std::optional<std::string> runtimeMember(const std::string& key) const;
  bool runtimeSays(const std::string& key, const std::string& value) const;
  // The first argument (the one that selects a mode), or "".
  std::string firstArgument() const;
  // The user's folder of this application: home + "Library/Application
  // Support" + `identity` (once `identity` is known).
  std::string perUserFolder() const;
};

}  // namespace launcher
