// Helpers for the bundle stubs' black-box tests: bundles made in a scratch
// folder, and running a program with a chosen environment.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Json.h"
#include "base/Plist.h"
#include "tests/support/TempFolder.h"

namespace stubs_test {

namespace fs = std::filesystem;

using Environment = std::map<std::string, std::string>;

using test_support::TempFolder;

// Writes `contents` to `path` (creating its folders) with `mode`.
inline void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0644) {
  ASSERT_TRUE(base::replaceFile(path, contents)) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Copies a program into place, executable.
inline void copyProgram(const std::string& from, const std::string& to) {
  ASSERT_TRUE(base::makeFolders(base::parentFolder(to)));
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(to.c_str(), 0755), 0);
}

// A bundle folder: <path>/Contents/{Info.plist,MacOS,Resources,Frameworks}.
struct BundleFolder {
  std::string path;

  std::string contents(const std::string& relative) const { return path + "/Contents/" + relative; }
  std::string resource(const std::string& name) const { return contents("Resources/" + name); }

  // Info.plist in the binary form (it carries any string unchanged).
  void info(const base::Json& dictionary) const {
    auto bytes = base::plistBytes(dictionary, base::PlistFormat::binary);
    ASSERT_TRUE(bytes.has_value());
    writeFile(contents("Info.plist"), *bytes);
  }
};

struct Ran {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

inline std::vector<char*> pointersTo(std::vector<std::string>& values) {
  std::vector<char*> pointers;
  for (auto& value : values) pointers.push_back(value.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs `program` with exactly `argv` (argument 0 included) and `environment`,
// collecting both output streams. A program still running after 20 seconds is
// killed and the test fails.
inline Ran run(const std::string& program, std::vector<std::string> argv, const Environment& environment) {
  Ran ran;
  std::vector<std::string> variables;
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  auto argp = pointersTo(argv);
  auto envp = pointersTo(variables);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return ran;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(program.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << errno;
    close(out[0]);
    close(err[0]);
    return ran;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int n = poll(fds, 2, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, size_t(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  if (timedOut) {
    kill(pid, SIGKILL);
    ADD_FAILURE() << program << " did not end within 20 seconds";
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace stubs_test
