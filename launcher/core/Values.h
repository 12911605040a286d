// The launcher's process-wide values.
//
// They are created once, on the main thread, by the start-up sequence
// (Startup.cpp) in the order of its numbered steps, and read by name
// everywhere else. After the child starts they change only on the main queue,
// and only `child`, `input`, `childStartedAt` and `childState` change at all. Code on other threads (the reader of the child's output, the
// interrupt forwarder) reads only values fixed before the child started.
//
// Values of the desktop services (menu, hot keys, badge, focus return, panel
// host, apps watch) and of links, quit and remote sessions join this list at
// the step that creates them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/Clock.h"
#include "base/Json.h"
#include "base/LineServer.h"
#include "base/Loop.h"
#include "launcher/core/Child.h"
#include "launcher/core/ChildLife.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

// 1
inline std::string bundle;  // the bundle folder (…/Foo.app)
inline pid_t bornUnder = 0;
inline std::vector<std::string> commandLine;  // arguments without the program path
// Also fixed in step 1, for restarting: the launcher's own executable, its
// argument 0, and the Info.plist read once (empty object when unreadable).
inline std::string selfExecutable;
inline std::string argumentZero;
inline base::Json infoList = base::Json::object();

// 6
inline std::vector<std::string> resources;     // paths of Contents/Resources entries
inline std::vector<std::string> runtimeFiles;  // those ending in "-runtime.json"
inline std::string identity;
inline std::string executableName;
inline std::string runtimeFile;

// 8
inline base::Json runtimeObject = base::Json::object();
inline std::map<std::string, std::string> runtime;  // string members, "~/" expanded
inline std::string unit;
inline std::string prefix;
inline base::Json info = base::Json::object();
inline std::optional<std::string> helperBundle;
inline std::optional<std::string> frozen;
inline const std::string bunInBundleKey = "bunInBundle";
inline std::optional<std::string> bunInBundle;
inline std::string executable;

// 9
inline std::set<std::string> schemes;             // lower-cased
inline base::Json services = base::Json::array();  // "NSServices" objects
inline const std::string linkExtensionKey = "TarnwellLinkExtension";
inline std::optional<std::string> linkExtension;  // lower-cased
// The largest link file, and the largest URL text taken from the desktop or a host.
inline const size_t linkFileBytes = 32768;
inline const std::string linkRelayPrefixKey = "TarnwellLinkRelayPrefix";
inline std::optional<std::string> linkRelayPrefix;  // lower-cased
inline bool piped = false;
inline bool drawsTheChildsMenu = false;

// 10
inline const std::vector<std::string> callerSessionPrefixes = {"CLAUDE_CODE_"};
inline const std::vector<std::string> callerSessionNames = {"CLAUDECODE", "CODEX_THREAD_ID"};
inline const std::vector<std::string> codeInjectingNames = {"BUN_OPTIONS", "BUN_BE_BUN", "NODE_OPTIONS"};
inline std::map<std::string, std::string> environment;  // the child's
inline bool hostedByItsParent = false;
inline double rootWaitSeconds = 0;

// 11
inline std::unique_ptr<Child> child;
inline base::Fd input;  // write end of the child's standard input; invalid: none

// 12 (with 13, 15 and 20: the child's state, see ChildLife.h)
inline ChildState childState;
inline std::unique_ptr<base::SignalSource> termination;  // main queue
inline std::unique_ptr<base::SignalSource> interruption;  // background queue
inline std::unique_ptr<base::BackgroundLoop> interruptionQueue;

// 13
inline std::unique_ptr<base::SignalSource> swap;

// 14: `clock` is base::clockString / base::clockNow.
// A URL delivery held while no child can take it; replayed to a
// replacement child.
struct HeldDelivery {
  std::string url;
  std::string source;
  base::TimePoint received;
};
inline std::string linkLog;
inline std::vector<HeldDelivery> waiting;

// 15
inline std::function<bool()> reopenMenu;  // empty until the menu arms it
inline std::vector<pid_t> quitTargets;

// 16
inline std::unique_ptr<desktop::Desktop> application;

// 17
inline const std::string displayChangeKey = "TarnwellDisplayChangeURL";
inline const std::string displayChangeSource = "display-change";
inline std::optional<std::string> displayChangeURL;  // only a URL in one of `schemes`

// 18
inline const std::string hostRowPrefix = "host.";
inline bool hosted = false;
inline std::string menuDirectory;
inline std::string menuFile;
inline std::string menuSocketPath;

// 19
inline bool tellsTheChildItOpened = false;
inline bool tellsTheChildTheFront = false;

// 20 (`menuOwner`: launcher/desktop/MenuOwner.h)
// The host socket, once it listens (it keeps its connections).
inline std::unique_ptr<base::LineServer> hostListener;
inline double childStartedAt = 0;  // base::monotonicSeconds() when the current child started

// 21
inline std::unique_ptr<base::SignalSource> reopenHeard;  // user signal 2
inline std::unique_ptr<base::SignalSource> menuAsked;    // user signal 1

// 24 (read by the reader thread as well)
inline bool hostsTheChildsPanel = false;  // `piped` and runtime "panel" = "host"
inline bool childOwnsHotKeys = false;     // `piped` and runtime "hotkeys" = "child"

// 25
inline const pid_t launchdPid = 1;
inline const double stuckShellGraceSeconds = 3.0;
inline std::string rootWaitFile;
inline std::unique_ptr<base::ProcessExitWatch> rootWatch;
inline std::unique_ptr<base::Timer> rootWait;

// The pid of the running child (0 when none), for the interrupt forwarder,
// which runs on another thread and must not touch `child` itself.
inline std::atomic<pid_t> runningChildPid{0};

// Ends the process at once with `status`: flushes the standard streams and
// skips static destructors, which must not run while other threads still
// read process-wide values.
[[noreturn]] void leave(int status);

}  // namespace launcher
