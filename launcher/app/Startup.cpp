// The launcher's start-up: every process-wide value of Values.h, created in
// one fixed order of 27 steps; a value uses only those created before it.
// Plan modes that print and exit come first, then the runtime description
// and the child's environment, the signal sources, the application object,
// the desktop services, and finally the child. After step 27 the main
// thread runs the main queue for good; the program ends through `leave`
// (runtime unavailable, the child's end, a restart, a lost parent).
//
// Steps that belong to services not built into this core yet say so; each
// service creates its values at its step (see Extensions.h).
#include "launcher/app/Startup.h"

#include <csignal>
#include <dirent.h>
#include <future>
#include <unistd.h>

#include "base/Files.h"
#include "base/Plist.h"
#include "base/Text.h"
#include "launcher/core/Child.h"
#include "launcher/core/Links.h"
#include "launcher/core/MessageStream.h"
#include "launcher/app/HostSocket.h"
#include "launcher/app/Modes.h"
#include "launcher/core/RemoteSessions.h"
#include "launcher/core/Runtime.h"
#include "launcher/core/Supervision.h"
#include "launcher/core/TerminationRelay.h"
#include "launcher/core/Values.h"
#include "launcher/desktop/AppsWatch.h"
#include "launcher/desktop/Badge.h"
#include "launcher/desktop/FocusReturn.h"
#include "launcher/desktop/HotKeys.h"
#include "launcher/desktop/MenuOwner.h"
#include "launcher/desktop/PanelHost.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

namespace {

std::string readSelfExecutable() {
  char path[4097];
  ssize_t n = readlink("/proc/self/exe", path, 4096);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// Entries of a folder in listing order; empty when it cannot be read.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> entries;
  DIR* listing = opendir(folder.c_str());
  if (!listing) return entries;
  while (struct dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(base::joinPath(folder, name));
  }
  closedir(listing);
  return entries;
}

// Strings of an array; other elements are skipped.
std::vector<std::string> stringsOf(const base::Json* array) {
  std::vector<std::string> strings;
  if (!array) return strings;
  for (const base::Json& item : *array)
    if (item.is_string()) strings.push_back(item.get<std::string>());
  return strings;
}

bool runtimeSays(const char* key, const char* value) {
  auto it = runtime.find(key);
  return it != runtime.end() && it->second == value;
}

std::string firstArgument() { return commandLine.empty() ? std::string() : commandLine[0]; }

}  // namespace

int run(int argc, char** argv) {
  // 1. The bundle is the folder two levels above the executable's own
  //    folder (…/Foo.app/Contents/MacOS/launcher). A write to a child that
  //    has gone must fail, not end the launcher.
  signal(SIGPIPE, SIG_IGN);
  selfExecutable = readSelfExecutable();
  bundle = base::parentFolder(base::parentFolder(base::parentFolder(selfExecutable)));
  infoList = base::readPlistDictionary(bundle + "/Contents/Info.plist").value_or(base::Json::object());
  bornUnder = getppid();
  argumentZero = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; i++) commandLine.push_back(argv[i]);

  // 2.
  if (firstArgument() == "--login") loginMode();

  // 3. The hot-key values; the menu key tables are constants (MenuKeys.h).
  declaredHotKeys = declaredHotKeysOf(infoList);
  // 4.
  createTheRemoteSessionValues(infoList);

  // 5. The badge values (`badgePlanFlag`, `badgeSize`, `badgeTopInset`) are
  //    constants of Badge.h.
  if (firstArgument() == hotKeyPlanFlag) hotKeyPlanMode();
  if (firstArgument() == badgePlanFlag) badgePlanMode();

  // 6.
  std::string resourceFolder = bundle + "/Contents/Resources";
  resources = entriesOf(resourceFolder);
  for (const std::string& path : resources) {
    std::string name = base::lastComponent(path);
    if (name.size() >= 13 && name.compare(name.size() - 13, 13, "-runtime.json") == 0) runtimeFiles.push_back(path);
  }
  auto identifier = base::stringMember(infoList, "CFBundleIdentifier");
  if (!identifier) unavailable("CFBundleIdentifier is missing");
  identity = *identifier;
  chooseTheRuntime(argumentZero);

  // 7.
  if (firstArgument() == "--which-runtime") {
    base::writeAll(1, base::lastComponent(runtimeFile) + "\n");
    leave(0);
  }

  // 8.
  readTheRuntime();

  // 9.
  if (const base::Json* types = base::arrayMember(info, "CFBundleURLTypes"))
    for (const base::Json& type : *types)
      for (const std::string& scheme : stringsOf(base::arrayMember(type, "CFBundleURLSchemes")))
        schemes.insert(base::asciiLowercased(scheme));
  for (const std::string& scheme : stringsOf(base::arrayMember(info, "TarnwellURLSchemes"))) schemes.insert(base::asciiLowercased(scheme));
  services = base::Json::array();
  if (const base::Json* declared = base::arrayMember(info, "NSServices"))
    for (const base::Json& service : *declared)
      if (service.is_object()) services.push_back(service);
  readTheLinkValues();
  piped = !schemes.empty() || !services.empty();
  drawsTheChildsMenu = piped && runtimeSays("menu", "child");

  // 10.
  buildTheEnvironment();

  // 11.
  {
    MadeChild made = makeChild();
    child = std::move(made.child);
    input = std::move(made.input);
  }

  // 12. Dispositions first, so the signals are seen only through the sources.
  base::Loop& mainQueue = base::Loop::main();
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  termination = std::make_unique<base::SignalSource>(mainQueue, SIGTERM,
                                                     [] { supervise(ChildEvent::terminationSignal); });
  // The interrupt is forwarded from a queue of its own, so it reaches the
  // child even while the main thread is busy; it reads only the atomic pid.
  interruptionQueue = std::make_unique<base::BackgroundLoop>();
  {
    std::promise<void> created;
    interruptionQueue->loop().post([&created] {
      interruption = std::make_unique<base::SignalSource>(interruptionQueue->loop(), SIGINT, [] {
        if (pid_t pid = runningChildPid.load(); pid > 0) kill(pid, SIGINT);
      });
      created.set_value();
    });
    created.get_future().wait();
  }

  // 13.
  signal(SHELL_SWAP_SIGNAL, SIG_IGN);
  swap = std::make_unique<base::SignalSource>(mainQueue, SHELL_SWAP_SIGNAL, [] {
    if (child && child->running()) supervise(ChildEvent::hangUp);
  });

  // 14. `clock` is base::clockString. `waiting` starts empty.
  if (auto links = runtime.find("links"); links != runtime.end())
    linkLog = links->second;
  else
    linkLog = base::joinPath(base::homeFolder(), "Library/Application Support/" + identity + "/links.jsonl");

  // 15. `FOCUS_REPLIES`, `PANEL_FOCUS` and `sessionQuitReasons` are
  //     constants; `focusReturn` observes the desktop, so it is created just
  //     after the application object (16).
  reopenMenu = nullptr;
  quitTargets.clear();

  // 16. The application object, activation-prohibited, with the relay as
  //     its delegate; the URL receiver and the file service.
  application = desktop::makeDesktop(mainQueue, getpid(), identity);
  startFocusReturn();
  application->setActivationPolicy(desktop::ActivationPolicy::prohibited);
  installTheRelay();
  registerTheURLReceiver();

  // 17.
  watchTheDisplays();

  // 18.
  hosted = hostedByItsParent;
  menuDirectory = base::joinPath(base::homeFolder(), "Library/Application Support/" + identity);
  menuFile = base::joinPath(menuDirectory, "menu.json");
  menuSocketPath = base::joinPath(menuDirectory, "menu.sock");

  // 19.
  tellsTheChildItOpened = drawsTheChildsMenu && runtimeSays("opened", "tell");
  tellsTheChildTheFront = drawsTheChildsMenu && runtimeSays("front", "tell");
  if (tellsTheChildTheFront) {
    application->observe(desktop::Notification::applicationActivated,
                         [](const std::optional<desktop::Application>& activated) {
                           std::optional<std::string> identifier;
                           if (activated && !activated->bundleIdentifier.empty())
                             identifier = activated->bundleIdentifier;
                           tellTheChildTheFront(identifier);
                         });
  }

  // 20. The host socket (`hostListener`) opens on the first menu.
  menuOwner = std::make_unique<MenuOwner>();
  menuOwner->listenOnceTheChildDraws = listenOnceTheChildDraws;
  hostListener.reset();
  childStartedAt = base::monotonicSeconds();

  // 21.
  signal(REOPEN_READY_SIGNAL, SIG_IGN);
  reopenHeard = std::make_unique<base::SignalSource>(mainQueue, REOPEN_READY_SIGNAL, [] { reopenHeardHandler(); });
  signal(SIGUSR1, SIG_IGN);
  menuAsked = std::make_unique<base::SignalSource>(mainQueue, SIGUSR1, [] { menuAskedHandler(); });

  // 22.
  startTheBadgeOwner();
  listen(*child);
  watch(*child);

  // 23. The hot-key constants are fixed; `hotKeyOwner` when `piped` and hot
  //     keys are declared. Hot-key URLs go through `deliver`.
  createTheHotKeyOwner(deliver);
  // 24. The panel host; `childHotKeys` when `childOwnsHotKeys`; the apps watch.
  hostsTheChildsPanel = piped && runtimeSays("panel", "host");
  startThePanelHost();
  childOwnsHotKeys = piped && runtimeSays("hotkeys", "child");
  createTheChildHotKeys(deliver);
  startTheAppsWatch();

  // 25. `launchdPid` and `stuckShellGraceSeconds` are constants.
  rootWaitFile = base::joinPath(menuDirectory, "awaiting-root.json");
  rootWatch.reset();
  rootWait.reset();

  // 26.
  if (bornUnder != launchdPid) {
    watchTheRoot(bornUnder);
    if (getppid() != bornUnder) rootGone(bornUnder);
  }

  // 27.
  std::string error;
  if (!startTheChild(&error)) {
    base::writeAll(2, error + "\n");
    leave(71);
  }
  childStartedAt = base::monotonicSeconds();
  tellTheChildTheFront();
  mainQueue.run();
  leave(0);  // not reached: the main queue runs for good
}

}  // namespace launcher
