// The launcher's start-up: everything it fixes and every service it lends
// its child, made in one fixed order of 27 steps (the numbers below); a step
// uses only what earlier steps made. Plan modes that print and exit come
// first, then the runtime description and the child's environment, the child
// and the signal sources, the application object and the desktop services,
// the root, and finally the child's start. After step 27 the main thread runs
// the main queue for good; the program ends through `leave` (runtime
// unavailable, the child's end, a restart, a lost parent).
#include "launcher/app/Startup.h"

#include <csignal>
#include <dirent.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Plist.h"
#include "launcher/app/Launcher.h"
#include "launcher/app/Modes.h"
#include "launcher/app/Services.h"
#include "launcher/app/URLRelay.h"
#include "launcher/core/Leave.h"
#include "launcher/core/Runtime.h"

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

// 1. The bundle is the folder two levels above the executable's own folder
//    (…/Foo.app/Contents/MacOS/launcher). A write to a child that has gone
//    must fail, not end the launcher.
void readTheBundle(Fixed& fixed, int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  fixed.selfExecutable = readSelfExecutable();
  fixed.bundle = base::parentFolder(base::parentFolder(base::parentFolder(fixed.selfExecutable)));
  fixed.infoList =
      base::readPlistDictionary(fixed.bundle + "/Contents/Info.plist").value_or(base::Json::object());
  fixed.bornUnder = getppid();
  fixed.argumentZero = argc > 0 ? argv[0] : "";
  for (int i = 1; i < argc; i++) fixed.commandLine.push_back(argv[i]);
}

// Steps 2 to 5: the login mode, the hot-key and remote-session values, and
// the two plans; a plan mode exits.
void answerAPlanMode(Launcher& launcher) {
  const Fixed& fixed = launcher.fixed;
  // 2. Also "--open-url <url>", the desktop handing the application a URL.
  if (fixed.firstArgument() == "--login") loginMode(fixed);
  takeTheOpenedURL(launcher.fixed);
  // 3. The hot-key values; the menu key tables are constants (MenuKeys.h).
  launcher.declaredHotKeys = declaredHotKeysOf(fixed.infoList);
  // 4.
  launcher.services.remoteSessions = std::make_unique<RemoteSessions>(fixed.infoList);
  // 5. The badge values (`badgePlanFlag`, `badgeSize`, `badgeTopInset`) are
  //    constants of Badge.h.
  if (fixed.firstArgument() == hotKeyPlanFlag) hotKeyPlanMode(fixed, launcher.declaredHotKeys);
  if (fixed.firstArgument() == badgePlanFlag) badgePlanMode(fixed);
}

// Steps 6 to 10: the runtime description (and the "--which-runtime" answer),
// the program, the schemes and services, and the child's environment. A
// runtime problem ends the program with status 66.
void readTheRuntimeDescription(Fixed& fixed) {
  // 6.
  fixed.resources = entriesOf(fixed.bundle + "/Contents/Resources");
  for (const std::string& path : fixed.resources) {
    std::string name = base::lastComponent(path);
    if (name.size() >= 13 && name.compare(name.size() - 13, 13, "-runtime.json") == 0)
      fixed.runtimeFiles.push_back(path);
  }
  auto identifier = base::stringMember(fixed.infoList, "CFBundleIdentifier");
  if (!identifier) unavailable("CFBundleIdentifier is missing");
  fixed.identity = *identifier;
  chooseTheRuntime(fixed);
  // 7.
  if (fixed.firstArgument() == "--which-runtime") {
    base::writeAll(1, base::lastComponent(fixed.runtimeFile) + "\n");
    leave(0);
  }
  // 8.
  readTheRuntime(fixed);
  // 9.
  readTheSchemesAndServices(fixed);
  // A URL for an application that runs already goes to it.
  forwardTheOpenedURL(fixed);
  // 10.
  buildTheEnvironment(fixed);
}

// Steps 11 to 13: the child, built but not started, and the termination,
// interrupt and hang-up sources.
void superviseTheChild(Launcher& launcher) {
  // 11.
  launcher.services.supervisor = std::make_unique<Supervisor>(launcher.fixed, launcher.life, launcher.childMessages);
  launcher.services.supervisor->makeTheChild();
  // 12, 13.
  launcher.services.supervisor->watchTheTerminationSignals();
}

// Steps 25 and 26: a launcher started by another process than the service
// manager follows that process (its root).
void followTheRoot(Launcher& launcher) {
  Fixed& fixed = launcher.fixed;
  // 25. `launchdPid` and `stuckShellGraceSeconds` are constants.
  fixed.rootWaitFile = base::joinPath(fixed.menuDirectory, "awaiting-root.json");
  // 26.
  if (fixed.bornUnder == launchdPid) return;
  Supervisor& supervisor = *launcher.services.supervisor;
  supervisor.watchTheRoot(fixed.bornUnder);
  if (getppid() != fixed.bornUnder) supervisor.rootGone(fixed.bornUnder);
}

// Step 27: the child starts, learns the front application, and the main
// queue runs for good.
[[noreturn]] void startTheChild(Launcher& launcher) {
  std::string error;
  if (!launcher.services.supervisor->startTheChild(&error)) {
    base::writeAll(2, error + "\n");
    leave(71);
  }
  launcher.life.childStartedAt = base::monotonicSeconds();
  tellTheChildTheFront(launcher.fixed, launcher.life, *launcher.services.application);
  // The URL this launcher was started with reaches the child like any
  // other, from the launcher that received it.
  if (const auto& url = launcher.fixed.openedURL) {
    Links& links = *launcher.services.links;
    base::Loop::main().post([&links, url] { links.openURL(*url, getpid()); });
  }
  base::Loop::main().run();
  leave(0);  // not reached: the main queue runs for good
}

}  // namespace

int run(int argc, char** argv) {
  // Lives until the process ends: the program ends through `leave`, never by
  // returning from here.
  Launcher launcher;
  readTheBundle(launcher.fixed, argc, argv);
  answerAPlanMode(launcher);
  readTheRuntimeDescription(launcher.fixed);
  superviseTheChild(launcher);
  startTheDesktop(launcher);
  startTheServices(launcher);
  followTheRoot(launcher);
  startTheChild(launcher);
}

}  // namespace launcher
