/*
 * Builds an X session out of child processes and takes it down again. The constructor starts the X
 * server, the bus and the window manager in that order and stops at the first failure, leaving the
 * reason in error_. The server and the bus report their addresses through a pipe; display_ and
 * busAddress_ keep them, and environment() hands them to the programs started later. spawn() does
 * the forking, and started_ holds the pids that end() still has to stop and reap.
 */
#include "tests/platform/desktop/XSession.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <xcb/xcb.h>

#include "base/Files.h"
#include "tests/support/Wait.h"

namespace test_support {

namespace {

// No key or mouse bindings: the test owns every combination.
const char* const kOpenboxConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";

// Reads one line from `fd` within `seconds`; "" when none came.
std::string readLine(int fd, double seconds) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (line.find('\n') == std::string::npos) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) return "";
    pollfd ready{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, so a signal does not cut
    // the wait short.
    if (poll(&ready, 1, left) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // End of file: the writer is gone, so there is no point in waiting out the deadline.
    if (n <= 0) return "";
    line.append(buffer, size_t(n));
  }
  return line.substr(0, line.find('\n'));
}

// Polls without blocking; success also reaps the child, after which its pid must not be signalled
// again.
bool waitForExit(pid_t pid, double seconds, int* status) {
  return waitUntil([&] { return waitpid(pid, status, WNOHANG) == pid; }, seconds);
}

}  // namespace

XSession::XSession() {
  base::makeFolders(dataHome());
  base::makeFolders(folder_ / "config/openbox");
  base::makeFolders(folder_ / "cache");
  base::replaceFile(folder_ / "config/openbox/rc.xml", kOpenboxConfig);
  if (!startServer() || !startBus() || !startWindowManager()) return;
}

XSession::~XSession() {
  // Newest first: the window manager and the programs before the server.
  auto started = started_;
  // end() erases from started_, so the loop walks a copy.
  for (auto it = started.rbegin(); it != started.rend(); ++it) end(*it);
}

std::vector<std::string> XSession::environment() const {
  return {"DISPLAY=" + display_,
          "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
          "HOME=" + folder_.path(),
          "XDG_DATA_HOME=" + dataHome(),
          "XDG_CONFIG_HOME=" + folder_ / "config",
          "XDG_CACHE_HOME=" + folder_ / "cache",
          "PATH=/usr/local/bin:/usr/bin:/bin"};
}

void XSession::enter() const {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
  setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
}

pid_t XSession::spawn(const std::vector<std::string>& argv, int outputFd, int passFd) {
  std::vector<std::string> env = environment();
  std::vector<char*> args, envp;
  // The pointers borrow the strings of argv and env, which therefore have to live until the exec.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: dies with the test process, output to the log or the pipe.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl; one that died before it shows as
  // a changed parent pid.
  if (getppid() != parent) _exit(127);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  // Appending lets several programs share the log without overwriting each other's lines.
  int log = outputFd >= 0 ? outputFd : open((folder_ / "session.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(log, 1);
  dup2(log, 2);
  // Inherited pipe ends would keep a reader from seeing end of file. The log's own descriptor may
  // go too, since 1 and 2 are copies of it.
  for (int fd = 3; fd < 1024; fd++)
    if (fd != passFd) close(fd);
  // Returns only on failure; _exit then skips the exit handlers and buffers copied from the test
  // process.
  execvpe(args[0], args.data(), envp.data());
  _exit(127);
}

pid_t XSession::start(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv, -1, -1);
  if (pid > 0) started_.push_back(pid);
  return pid;
}

void XSession::end(pid_t pid) {
  auto it = std::find(started_.begin(), started_.end(), pid);
  // A pid that was already ended is ignored, as the system may have given its number to another
  // process.
  if (it == started_.end()) return;
  started_.erase(it);
  int status = 0;
  if (kill(pid, SIGTERM) != 0 && waitpid(pid, &status, WNOHANG) == pid) return;
  if (waitForExit(pid, 3, &status)) return;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

int XSession::run(const std::vector<std::string>& argv, std::string* output, double seconds) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn(argv, ends[1], -1);
  // While this copy of the write end stays open, the pipe can never report end of file.
  close(ends[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  bool ended = false;
  for (;;) {
    pollfd ready{ends[0], POLLIN, 0};
    if (poll(&ready, 1, 20) > 0) {
      char buffer[4096];
      ssize_t n = read(ends[0], buffer, sizeof buffer);
      if (n > 0) text.append(buffer, size_t(n));
      // Reads on while output keeps coming, and looks at the process only when the pipe is quiet
      // or closed.
      if (n > 0) continue;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  close(ends[0]);
  if (output) *output = text;
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool XSession::startServer() {
  // Xvfb picks a free display number and writes it to the descriptor.
  int ends[2];
  // A plain pipe, without close-on-exec: the write end has to survive the exec into Xvfb.
  if (pipe(ends) != 0) return error_ = "pipe failed", false;
  pid_t pid = spawn({"Xvfb", "-displayfd", std::to_string(ends[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     "-noreset", "+extension", "RANDR"},
                    -1, ends[1]);
  // With this copy closed, readLine returns at once if Xvfb dies instead of waiting the full 15 s.
  close(ends[1]);
  std::string number = pid > 0 ? readLine(ends[0], 15) : "";
  close(ends[0]);
  // Recorded even when no number came, so that the destructor still ends the process.
  if (pid > 0) started_.push_back(pid);
  if (number.empty()) return error_ = "Xvfb did not start (is the xvfb package installed?)", false;
  server_ = pid;
  display_ = ":" + number;
  return true;
}

bool XSession::startBus() {
  int ends[2];
  if (pipe(ends) != 0) return error_ = "pipe failed", false;
  // --nofork keeps the daemon under the pid that spawn returned, which is the one end() signals.
  pid_t pid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(ends[1])},
                    -1, ends[1]);
  close(ends[1]);
  busAddress_ = pid > 0 ? readLine(ends[0], 15) : "";
  close(ends[0]);
  if (pid > 0) started_.push_back(pid);
  if (busAddress_.empty()) return error_ = "dbus-daemon did not start", false;
  return true;
}

bool XSession::startWindowManager() {
  // Catches a failed fork only; a failed exec shows below, when the probe is never managed.
  if (start({"openbox", "--config-file", folder_ / "config/openbox/rc.xml"}) <= 0)
    return error_ = "openbox did not start", false;
  // The window manager is ready once it manages a new window. (It owns
  // WM_S0 and publishes what it supports earlier, and a window mapped while
  // it still starts up may never be managed.) A probe window is mapped
  // until it is, then goes.
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return error_ = "the X server went away", false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t probe = xcb_generate_id(c);
  uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  auto managed = [&] {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, probe), nullptr);
    // A managing window manager puts the window inside a frame, so its parent is no longer the
    // root.
    bool framed = tree && tree->parent != screen->root;
    free(tree);
    return framed;
  };
  bool running = waitUntil(
      [&] {
        // Mapping a mapped window does nothing, so each round unmaps first to send a fresh map
        // request.
        xcb_unmap_window(c, probe);
        xcb_map_window(c, probe);
        xcb_flush(c);
        return waitUntil(managed, 0.5);
      },
      15);
  xcb_destroy_window(c, probe);
  xcb_flush(c);
  xcb_disconnect(c);
  if (!running) return error_ = "openbox did not manage windows", false;
  return true;
}

}  // namespace test_support
