// A private X session for a test: Xvfb on a display number it picks itself,
// openbox as the window manager (without key bindings of its own, so that
// every combination is free for the test), and a private session bus.
//
// Every process the session starts is ended by its pid when the session
// goes (a failed test included), and dies with the test process should that
// die first.
//
//   test_support::XSession session;
//   ASSERT_TRUE(session.ok()) << session.error();
//   session.enter();                       // DISPLAY, the bus, XDG folders
//   pid_t note = session.start({"xmessage", "hello"});
//   session.run({"xdotool", "key", "super+k"});
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/TempFolder.h"

namespace test_support {

class XSession {
 public:
  // Starts Xvfb (1280 x 800, 24 bits), openbox and dbus-daemon, and waits
  // until the window manager runs.
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }
  // A scratch folder: HOME and the XDG folders of the session's programs.
  const TempFolder& folder() const { return folder_; }
  std::string dataHome() const { return folder_ / "data"; }

  // The session's environment for programs: DISPLAY, the bus address,
  // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, PATH.
  std::vector<std::string> environment() const;
  // Sets the same variables in this process (for a desktop opened here).
  void enter() const;

  // Starts a program in the session; it ends with the session or by end().
  pid_t start(const std::vector<std::string>& argv);
  // Ends one started process (termination, then killing after 3 s).
  void end(pid_t pid);
  // Runs a program to its end, for at most `seconds`: its exit status, or
  // -1 when it could not run or did not end in time (it is then killed).
  int run(const std::vector<std::string>& argv, std::string* output = nullptr, double seconds = 10);
  // The X server alone, to take the display away from under a test.
  void endTheServer() { end(server_); }

 private:
  pid_t spawn(const std::vector<std::string>& argv, int outputFd, int passFd);
  bool startServer();
  bool startBus();
  bool startWindowManager();

  TempFolder folder_{"x11-session"};
  std::string error_;
  std::string display_;
  std::string busAddress_;
  pid_t server_ = 0;
  std::vector<pid_t> started_;
};

}  // namespace test_support
