// Runs the built speechd as a child process with a chosen home folder and
// environment, its standard error going to a file the test can read.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Files.h"
#include "speech/server/ServerFolders.h"
#include "tests/speech/server/ServerTestSupport.h"

namespace server_test {

class SpeechdProcess {
 public:
  // `environment` is added to a minimal one (PATH, HOME = `home`).
  SpeechdProcess(const std::string& home, std::vector<std::string> arguments = {},
                 std::map<std::string, std::string> environment = {}, const std::string& logFile = {})
      : folders_(home), log_(logFile.empty() ? base::joinPath(home, "speechd.log") : logFile) {
    environment["HOME"] = home;
    environment["PATH"] = "/usr/bin:/bin";
    std::vector<std::string> strings = {std::string(TARNWELL_BIN_DIR) + "/speechd"};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : variables) envp.push_back(s.data());
    envp.push_back(nullptr);
    int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(logFd, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(logFd);
  }
  ~SpeechdProcess() { kill(SIGKILL); }
  SpeechdProcess(const SpeechdProcess&) = delete;
  SpeechdProcess& operator=(const SpeechdProcess&) = delete;

  pid_t pid() const { return pid_; }
  const speech::ServerFolders& folders() const { return folders_; }

  // Sends `signal` and reaps the process.
  void kill(int signal) {
    if (exited_ || pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    status_ = status;
  }

  // Waits up to `seconds` for the process to end by itself.
  bool waitForExit(double seconds) {
    if (exited_) return true;
    return waitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          exited_ = true;
          status_ = status;
          return true;
        },
        seconds);
  }
  int status() const { return status_; }

  // The log with each line's time stamp checked and removed.
  std::vector<std::string> messages() const {
    std::vector<std::string> messages;
    std::string text = base::readFile(log_).value_or("");
    for (std::string_view piece : base::splitLines(text)) {
      std::string line(piece);
      // "2025-03-01T10:15:30Z " then the message
      bool stamped = line.size() > 21 && line[4] == '-' && line[10] == 'T' && line[19] == 'Z' && line[20] == ' ';
      messages.push_back(stamped ? line.substr(21) : "unstamped: " + line);
    }
    return messages;
  }

  // Waits until server.json names this process.
  bool waitUntilServing(double seconds = 10) {
    return waitUntil(
        [&] {
          auto file = readJson(folders_.serverFile());
          return file && base::integerMember(*file, "pid") == int64_t(pid_);
        },
        seconds);
  }

 private:
  speech::ServerFolders folders_;
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace server_test
