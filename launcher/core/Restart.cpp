/*
 * Replaces the running application by one of two routes, and ends this process in both. restart
 * looks for the launcher's own unit in its cgroup text: if serviceUnitOf finds it, systemctl is
 * asked to restart that unit. Otherwise startDetached forks twice and executes the launcher's
 * program anew, and the exit status tells whether that worked.
 */
#include "launcher/core/Restart.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Processes.h"
#include "launcher/core/Leave.h"

extern char** environ;

namespace launcher {

namespace {

// Starts our own executable again in a new session, detached: the new
// launcher must not count us as its parent, so it execs only once it has
// been adopted by another process. Returns "" when it started, else why not.
std::string startDetached(const Fixed& fixed, const std::vector<std::string>& arguments) {
  // The argument vector is built before the fork because allocating afterwards is not allowed.
  // `argv` points into `args`, so `args` must not change from here on.
  std::vector<std::string> args = {fixed.argumentZero};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : args) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const char* program = fixed.selfExecutable.c_str();
  char** envp = environ;

  // Carries the failure back. A successful exec closes the write end, so the parent reads end of
  // file; a failed step writes its errno first.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
  pid_t first = fork();
  if (first < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return std::string("fork: ") + strerror(error);
  }
  if (first == 0) {
    // Only async-signal-safe calls from here on.
    setsid();
    // Taken before the second fork, so the grandchild can tell when its parent is no longer this
    // process.
    pid_t middle = getpid();
    pid_t second = fork();
    if (second < 0) {
      int error = errno;
      (void)!write(report[1], &error, sizeof error);
      _exit(1);
    }
    if (second > 0) _exit(0);
    timespec pause{0, 1000000};
    // At most 2000 pauses of 1 ms, about 2 seconds; after that it goes on even if not yet adopted.
    for (int i = 0; i < 2000 && getppid() == middle; i++) nanosleep(&pause, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // Ignored signals and the signal mask survive exec, so both are reset for the new launcher.
    // The calls for SIGKILL and SIGSTOP fail harmlessly.
    for (int number = 1; number < NSIG; number++) sigaction(number, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program, argv.data(), envp);
    int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  // While the parent held its own write end, the read below could never reach end of file.
  close(report[1]);
  int status = 0;
  // Reaps the middle process, which exits as soon as it has forked.
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == ssize_t(sizeof error)) return std::string(program) + ": " + strerror(error);
  return "";
}

}  // namespace

std::optional<std::string> serviceUnitOf(const std::string& cgroup, const std::string& identity) {
  const std::string unit = identity + ".service";
  for (std::string_view line : base::splitLines(cgroup)) {
    // "hierarchy:controllers:/path"
    size_t colon = line.find(':');
    colon = colon == std::string::npos ? colon : line.find(':', colon + 1);
    if (colon == std::string::npos) continue;
    std::string path(line.substr(colon + 1));
    bool underUserManager = false;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      std::string component = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // "user@" and ".service" take 13 characters, so a longer component has a user between them.
      if (component.rfind("user@", 0) == 0 && component.size() > 13 &&
          component.compare(component.size() - 8, 8, ".service") == 0)
        underUserManager = true;
      else if (underUserManager && component == unit)
        return unit;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  return std::nullopt;
}

void restart(const Fixed& fixed) {
  std::vector<std::string> arguments = fixed.commandLine;
  // The added argument goes to startDetached; the systemctl route passes no launcher arguments.
  if (std::find(arguments.begin(), arguments.end(), "--witness-wrapper") != arguments.end())
    arguments.push_back("--restart-witness-after");

  if (auto unit = serviceUnitOf(base::readFile("/proc/self/cgroup", 1 << 20).value_or(""), fixed.identity)) {
    // The service manager stops this process as part of the restart.
    signal(SIGTERM, SIG_DFL);
    // With --no-block systemctl returns once the job is queued. Otherwise it would wait for a
    // restart that has to stop this very process, which is waiting for systemctl.
    std::vector<std::string> args = {"systemctl", "--user", "--no-block", "restart", *unit};
    std::vector<char*> argv;
    for (auto& argument : args) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // systemctl would inherit ignored and blocked signals, so it gets default actions and an empty
    // mask.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int result = posix_spawnp(&pid, "systemctl", nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number instead of setting errno. The exit status is 75 in
    // either case.
    if (result != 0) {
      base::writeAll(2, std::string("kickstart failed: ") + strerror(result) + "\n");
    } else {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    leave(75);
  }

  std::string error = startDetached(fixed, arguments);
  if (!error.empty()) {
    base::writeAll(2, error + "\n");
    leave(71);
  }
  leave(0);
}

}  // namespace launcher
