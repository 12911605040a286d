/*
 * Checks the form of a URL and passes it to xdg-open as a child process, blocking until that
 * exits. The check stops at the scheme and forbidden bytes; the rest of the URL is not parsed.
 */
#include "stubs/pane-action/PaneURL.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

#include "base/Text.h"

extern char** environ;

namespace pane {

namespace {

// C0 controls, the space, DEL, and C1 controls in their UTF-8 form (C2 80...C2 9F).
bool holdsSpaceOrControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); i++) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

bool isAbsoluteURL(std::string_view url) {
  if (holdsSpaceOrControl(url)) return false;
  size_t colon = url.find(':');
  return colon != std::string_view::npos && base::isSchemeName(url.substr(0, colon));
}

bool openWithTheSystem(const std::string& url) {
  // argv takes mutable char pointers, hence the local copies.
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait, so EINTR retries; other errors count as failure.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A child killed by a signal has no exit status and also counts as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pane
