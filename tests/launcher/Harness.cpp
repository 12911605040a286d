/*
 * Lays out application bundles on disk, runs the launcher inside them and watches the processes
 * that result. A Bundle holds a copy of the launcher, and makeScriptBundle adds the information
 * list, the script and the runtime description that points to it. A Launcher then spawns that
 * copy, directly or through a shell, with an environment built from its options and its output
 * sent to files in the home folder. Waiting goes through waitForPid, and the Launcher's destructor
 * kills whatever has not been collected by then.
 */
#include "tests/launcher/Harness.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Plist.h"
#include "base/Processes.h"

extern char** environ;

namespace harness {

void writeText(const std::string& path, const std::string& text, bool executable) {
  base::makeFolders(base::parentFolder(path));
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
  if (executable) chmod(path.c_str(), 0755);
}

// Large enough for the biggest output a test writes (a 64 MiB line).
std::string readText(const std::string& path) { return base::readFile(path, size_t(1) << 30).value_or(""); }

// ---------------------------------------------------------------- Bundle

Bundle::Bundle(const std::string& folder, const std::string& name)
    : path_(folder + "/" + name + ".app"), name_(name) {
  base::makeFolders(path_ + "/Contents/MacOS");
  base::makeFolders(path_ + "/Contents/Resources");
  // A copy gives the running process an executable path inside this bundle, which is how the flood
  // tests tell its launcher from others.
  std::string launcher = base::readFile(kBinDir + "/launcher").value_or("");
  writeText(executable(), launcher, true);
}

void Bundle::info(const base::Json& dictionary, bool binary) {
  infoBytes(*base::plistBytes(dictionary, binary ? base::PlistFormat::binary : base::PlistFormat::xml));
}

void Bundle::infoBytes(const std::string& bytes) { writeText(path_ + "/Contents/Info.plist", bytes); }

void Bundle::runtime(const std::string& unit, const base::Json& description) {
  writeText(resources() + "/" + unit + "-runtime.json", description.dump());
}

std::string Bundle::resource(const std::string& name, const std::string& text) {
  std::string path = resources() + "/" + name;
  writeText(path, text);
  return path;
}

void makeScriptBundle(Bundle& bundle, const std::string& script, const std::string& runtime,
                      const base::Json& extraRuntime, const base::Json& extraInfo, bool pipedApp) {
  base::Json info = {{"CFBundleIdentifier", "app.test.hello"}, {"CFBundleName", "Hello"}};
  if (pipedApp) info["TarnwellURLSchemes"] = {"hello"};
  // Applied after the defaults, so a caller's key replaces the one set above; the runtime
  // description below works the same way.
  info.update(extraInfo);
  bundle.info(info);
  base::Json description = {{"bun", runtime}, {"shell", bundle.resource("main.js", script)}};
  description.update(extraRuntime);
  bundle.runtime("Hello", description);
}

// ---------------------------------------------------------------- Launcher

namespace {

// Numbers the output files, so that launchers sharing a home within one test process don't
// overwrite each other's.
std::atomic<int> counter{0};

// Nothing is inherited from the test's own environment. The caller's entries come last and may
// replace PATH or HOME.
std::vector<std::string> environmentOf(const Options& options) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", options.home}};
  for (const auto& [name, value] : options.environment) env[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

// The result points into `strings`, which must outlive it and stay unchanged; the null at the end
// is what exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Follows the shell's convention: an end by SIGTERM (15) gives 143, the same as a plain exit with
// 143.
std::optional<int> statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return std::nullopt;
}

}  // namespace

Launcher::Launcher(const std::string& executable, const Options& options) {
  int n = counter++;
  out_ = options.home + "/launcher-" + std::to_string(n) + ".out";
  err_ = options.home + "/launcher-" + std::to_string(n) + ".err";
  base::makeFolders(options.home);
  std::vector<std::string> env = environmentOf(options);
  std::vector<char*> envp = pointers(env);

  if (!options.throughShell) {
    std::vector<std::string> args = {executable};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv = pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Files rather than pipes, so a launcher that writes a lot never stalls on a test that isn't
    // reading.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return;
  }

  // sh starts the launcher in the background, prints its pid and waits for
  // its own standard input to close.
  std::vector<std::string> args = {"/bin/sh", "-c",
                                   "\"$@\" </dev/null >\"$OUT\" 2>\"$ERR\" & echo $!; read x", "sh", executable};
  // The "sh" before the executable fills $0, so "$@" is the executable followed by these
  // arguments.
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  env.push_back("OUT=" + out_);
  env.push_back("ERR=" + err_);
  // Built again because adding OUT and ERR may have moved the strings the earlier pointers refer
  // to.
  envp = pointers(env);
  std::vector<char*> argv = pointers(args);
  int toShell[2], fromShell[2];
  // Close-on-exec keeps the test's ends out of the shell, which would otherwise hold its own input
  // open and never see it close. The copies made on 0 and 1 don't carry the flag.
  if (pipe2(toShell, O_CLOEXEC) != 0 || pipe2(fromShell, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toShell[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromShell[1], 1);
  posix_spawn(&shell_, "/bin/sh", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(toShell[0]);
  // With this end still open here, the read below would hang if the shell ended without printing a
  // pid.
  close(fromShell[1]);
  shellInput_ = toShell[1];
  FILE* reply = fdopen(fromShell[0], "r");
  int pid = 0;
  if (reply && fscanf(reply, "%d", &pid) == 1) pid_ = pid;
  if (reply) fclose(reply);
}

Launcher::~Launcher() {
  if (shellInput_ >= 0) close(shellInput_);
  if (pid_ > 0 && !reaped_) {
    // Descendants are looked up while the launcher lives; once it is gone they have another parent
    // and can't be found from its pid.
    for (pid_t below : base::descendants(pid_)) kill(below, SIGKILL);
    kill(pid_, SIGKILL);
    waitForPid(pid_, 5);
  }
  if (shell_ > 0) {
    kill(shell_, SIGKILL);
    waitpid(shell_, nullptr, 0);
  }
}

void Launcher::signal(int number) const {
  // The check matters because kill with pid 0 would signal the test's own process group.
  if (pid_ > 0) kill(pid_, number);
}

std::optional<int> Launcher::wait(double seconds) {
  auto status = waitForPid(pid_, seconds);
  // Once reaped, the pid may be given to another process, so the destructor must no longer signal
  // it.
  if (status) reaped_ = true;
  return status;
}

bool Launcher::outputHas(const std::string& text, double seconds) const {
  return waitUntil([&] { return output().find(text) != std::string::npos; }, seconds);
}

// Closing the input ends the shell's `read`, and the shell exits while the launcher runs on as an
// orphan. The fields are reset so that the destructor doesn't close or kill them again.
void Launcher::releaseShell() {
  if (shellInput_ >= 0) close(shellInput_);
  shellInput_ = -1;
  if (shell_ > 0) {
    waitpid(shell_, nullptr, 0);
    shell_ = 0;
  }
}

Result runToEnd(const std::string& executable, const Options& options, double seconds) {
  Launcher launcher(executable, options);
  Result result;
  // A timeout gives -1; the launcher is then killed on return, after its output has been read.
  result.status = launcher.wait(seconds).value_or(-1);
  result.output = launcher.output();
  result.errors = launcher.errors();
  return result;
}

void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::optional<int> waitForPid(pid_t pid, double seconds) {
  std::optional<int> status;
  waitUntil(
      [&] {
        int raw = 0;
        pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) status = statusOf(raw);
        // ECHILD doesn't stop the polling: a launcher started through the shell is not our child
        // at first, but becomes one when the shell ends and this process is a subreaper.
        return status.has_value() || (done < 0 && errno != ECHILD && errno != EINTR);
      },
      seconds);
  return status;
}

bool alive(pid_t pid) {
  // A zombie has ended; only its exit status is left to collect.
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The name in parentheses may itself hold parentheses, so the last one counts: in "42 (a) b) Z
  // 1" the state is two characters after it.
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

}  // namespace harness
