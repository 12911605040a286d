/*
 * Picks the desktop backend from the environment and holds the helpers that need no backend: enum
 * names, four-character codes, file URLs and starting programs. Both factory functions read the
 * choice through chosenBackend, then build either the X11 desktop or a headless one; the
 * inspecting variant passes a flag that limits it to looking. Opening a URL goes through the same
 * launch path as any other program started without waiting.
 */
#include "platform/desktop/Desktop.h"

#include <cstdlib>
#include <unistd.h>

#include "base/Loop.h"
#include "base/Text.h"
#include "platform/desktop/Headless.h"
#include "platform/desktop/X11Desktop.h"

extern char** environ;

namespace desktop {

const char* nameOf(ActivationPolicy policy) {
  switch (policy) {
    case ActivationPolicy::regular:
      return "regular";
    case ActivationPolicy::accessory:
      return "accessory";
    case ActivationPolicy::prohibited:
      return "prohibited";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "regular";
}

const char* nameOf(KeyboardType type) {
  switch (type) {
    case KeyboardType::ansi:
      return "ansi";
    case KeyboardType::iso:
      return "iso";
    case KeyboardType::jis:
      return "jis";
  }
  return "ansi";
}

uint32_t fourCharCode(const std::string& text) {
  if (text.size() != 4) return 0;
  uint32_t code = 0;
  // The first character ends up in the top byte. Reading bytes as unsigned keeps one above 0x7F
  // from sign-extending over those already shifted in.
  for (unsigned char c : text) code = (code << 8) | c;
  return code;
}

std::string fourCharText(uint32_t code) {
  std::string text(4, ' ');
  // The shift runs 24, 16, 8, 0, so 0x5477484B gives "TwHK". Code 0 gives four NUL bytes, not an
  // empty string.
  for (int i = 0; i < 4; i++) text[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return text;
}

std::string fileURLOf(const std::string& path) { return "file://" + base::percentEncoded(path, "/"); }

std::optional<std::string> pathOfFileURL(const std::string& url) {
  std::string rest;
  if (url.rfind("file:///", 0) == 0) rest = url.substr(7);
  else if (url.rfind("file://localhost/", 0) == 0) rest = url.substr(16);
  else return std::nullopt;
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the path.
  if (size_t end = rest.find_first_of("?#"); end != std::string::npos) rest.resize(end);
  return base::percentDecoded(rest);
}

bool startWithoutWaiting(base::Loop& loop, const std::string& program, const std::vector<std::string>& arguments) {
  base::ChildProcess::Options options;
  options.program = program;
  options.arguments = arguments;
  for (char** entry = environ; entry && *entry; entry++) options.environment.push_back(*entry);
  options.input = base::ChildProcess::Stream::null();
  options.output = base::ChildProcess::Stream::null();
  // The process object may go at once: the loop still reaps the program.
  base::ChildProcess started(loop, std::move(options));
  return started.start(nullptr);
}

bool openWithTheSystem(base::Loop& loop, const std::string& url) { return startWithoutWaiting(loop, "xdg-open", {url}); }

namespace {

struct Backend {
  bool x11 = false;
  std::string folder;  // of a headless desktop; "" for the empty scene
};

Backend chosenBackend() {
  const char* setting = getenv("TARNWELL_DESKTOP");
  std::string value = setting ? setting : "";
  if (value == "x11") return {true, ""};
  if (value.empty()) {
    const char* display = getenv("DISPLAY");
    return {display && *display, ""};
  }
  // "headless:/tmp/a" yields the folder "/tmp/a". Plain "headless" has no colon and falls through
  // to the empty scene, as unknown names do.
  if (value.rfind("headless:", 0) == 0) return {false, value.substr(9)};
  return {};
}

std::unique_ptr<Desktop> x11OrLeave(base::Loop& mainQueue, pid_t ownPid, const std::string& ownBundleIdentifier,
                                    bool onlyLooks) {
  std::string error;
  auto desk = X11Desktop::open(mainQueue, ownPid, ownBundleIdentifier, "", onlyLooks, &error);
  if (desk) return desk;
  std::string line = "display is unavailable: " + error + "\n";
  base::writeAll(2, line);
  // Without running the process's exit handlers: its services are not all
  // in a state to be torn down (a background loop with live sources would
  // wait for ever).
  fflush(nullptr);
  // _exit leaves stdio buffers unwritten, hence the flush before it. As it never returns, callers
  // always receive a desktop.
  _exit(kDisplayUnavailableStatus);
}

}  // namespace

std::unique_ptr<Desktop> makeDesktop(base::Loop& mainQueue, pid_t ownPid, const std::string& ownBundleIdentifier) {
  Backend backend = chosenBackend();
  if (backend.x11) return x11OrLeave(mainQueue, ownPid, ownBundleIdentifier, false);
  return std::make_unique<HeadlessDesktop>(mainQueue, ownPid, ownBundleIdentifier, backend.folder);
}

std::unique_ptr<Desktop> inspectDesktop(base::Loop& mainQueue) {
  Backend backend = chosenBackend();
  if (backend.x11) return x11OrLeave(mainQueue, getpid(), "", true);
  return std::make_unique<HeadlessDesktop>(mainQueue, getpid(), "", backend.folder, true);
}

}  // namespace desktop
