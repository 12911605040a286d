/*
 * Turns the bundle's runtime description into the program and environment of the child, filling in
 * `Fixed` step by step. chooseTheRuntime picks the description file, readTheRuntime parses it and
 * settles the executable and the variable prefix, and buildTheEnvironment combines those results
 * with the inherited environment, so they must run in that order. A description or program that
 * cannot be used ends the launcher with status 66 through unavailable.
 */
#include "launcher/core/Runtime.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Text.h"
#include "launcher/core/Leave.h"

extern char** environ;

namespace launcher {

namespace {

const std::string kRuntimeSuffix = "-runtime.json";

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

}  // namespace

// Callers dereference the value they tested right after calling this, so it must not return.
void unavailable(const std::string& text) {
  std::string line = "runtime is unavailable: " + text + "\n";
  base::writeAll(2, line);
  leave(66);
}

// A file named after the executable wins wherever it stands: "panel" takes "panel-runtime.json".
// Failing that, a single candidate is accepted under its own name, while none or several give a
// problem text.
RuntimeChoice chooseRuntimeFile(const std::vector<std::string>& candidates, const std::string& executableName) {
  const std::string wanted = executableName + kRuntimeSuffix;
  for (const std::string& candidate : candidates)
    if (base::lastComponent(candidate) == wanted) return {candidate, ""};
  if (candidates.size() == 1) return {candidates[0], ""};
  return {std::nullopt, "Contents/Resources holds " + std::to_string(candidates.size()) + " *-runtime.json, none is " +
                            wanted};
}

// Members that are not strings are left out, so a JSON true is absent from the result. Only "~/"
// is resolved here; "Contents/" paths stay relative to the bundle.
std::map<std::string, std::string> runtimeStrings(const base::Json& object) {
  std::map<std::string, std::string> strings;
  if (!object.is_object()) return strings;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.value().is_string()) {
      const std::string& value = it.value().get_ref<const std::string&>();
      strings[it.key()] = startsWith(value, "~/") ? base::expandTilde(value) : value;
    }
  return strings;
}

// "side-panel" becomes "SIDE_PANEL_".
std::string prefixOf(const std::string& unit) {
  std::string prefix = base::asciiUppercased(unit);
  std::replace(prefix.begin(), prefix.end(), '-', '_');
  return prefix + "_";
}

// For the "environment" values: "Contents/Resources/a" becomes that path inside the bundle, and
// text with neither start is passed unchanged.
std::string resolvedRuntimeValue(const std::string& value, const std::string& bundleFolder) {
  if (startsWith(value, "~/")) return base::expandTilde(value);
  if (startsWith(value, "Contents/")) return base::joinPath(bundleFolder, value);
  return value;
}

bool isCallerSession(const std::string& name) {
  for (const std::string& exact : callerSessionNames)
    if (name == exact) return true;
  for (const std::string& start : callerSessionPrefixes)
    if (startsWith(name, start)) return true;
  return false;
}

bool isFiltered(const std::string& name) {
  if (isCallerSession(name)) return true;
  for (const std::string& exact : codeInjectingNames)
    if (name == exact) return true;
  return false;
}

bool isExecutableFile(const std::string& path) {
  // Folders usually carry the execute bit too, hence the test for a regular file. stat follows
  // links, so a link to an executable passes.
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return access(path.c_str(), X_OK) == 0;
}

// Later assignments win: inherited variables come first, then the launcher's own, then the
// description's "environment", which can replace any of them.
std::map<std::string, std::string> childEnvironment(const EnvironmentInputs& in) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : in.inherited)
    if (!isFiltered(name)) env[name] = value;
  // A program that is not self-contained has its folder put first in PATH, so "/opt/t/bun" gives
  // "/opt/t:" before the inherited list. The default list is used only when PATH is absent, not
  // when it is empty.
  if (!in.frozen) {
    auto path = in.inherited.find("PATH");
    std::string rest = path != in.inherited.end() ? path->second : "/usr/bin:/bin:/usr/sbin:/sbin";
    env["PATH"] = base::parentFolder(in.executable) + ":" + rest;
  }
  env[in.prefix + "LAUNCHER_PID"] = std::to_string(in.launcherPid);
  if (in.hostedByItsParent) env[in.prefix + "HOSTED"] = "1";
  // buildTheEnvironment reads these two for the launcher itself; the inherited copies would
  // otherwise reach the child.
  env.erase("MENU_BAR_HOSTED");
  env.erase("MENU_BAR_ROOT_WAIT_SECONDS");
  env[in.prefix + "REOPEN_READY_SIGNAL"] = "USR2";
  env[in.prefix + "BUNDLE_PATH"] = in.bundle;
  auto member = [&](const char* key) -> const std::string* {
    auto it = in.runtime.find(key);
    return it == in.runtime.end() ? nullptr : &it->second;
  };
  if (auto* logs = member("logs")) env[in.prefix + "LOG_ROOT"] = *logs;
  if (auto* data = member("data")) env["TARNWELL_HOME"] = *data;
  if (auto* socket = member("socket")) env[in.prefix + "SOCKET_PATH"] = *socket;
  if (auto* copy = member("copy")) env[in.prefix + "COPY_OUTPUT_DIR"] = *copy;
  // Only the string "true" counts.
  if (auto* temporary = member("temporary"); temporary && *temporary == "true") env[in.prefix + "TEMPORARY"] = "1";
  if (const base::Json* extra = base::objectMember(in.runtimeObject, "environment")) {
    // Checked in full before anything is applied: one value that is not a string drops the whole
    // "environment" object, never part of it.
    bool allStrings = true;
    for (const auto& item : extra->items()) allStrings = allStrings && item.value().is_string();
    if (allStrings)
      for (const auto& item : extra->items())
        env[item.key()] = resolvedRuntimeValue(item.value().get<std::string>(), in.bundle);
  }
  return env;
}

std::optional<double> parseSeconds(const std::string& text) {
  // strtod would skip leading space, so it is refused here. The cast is needed because isspace is
  // undefined for negative characters.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "2.5" passes, "30s" does not. strtod also accepts "nan",
  // which the caller has to exclude.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------- start-up steps

void chooseTheRuntime(Fixed& fixed) {
  fixed.executableName = base::lastComponent(fixed.argumentZero);
  RuntimeChoice chosen = chooseRuntimeFile(fixed.runtimeFiles, fixed.executableName);
  if (!chosen.file) unavailable(chosen.problem);
  fixed.runtimeFile = *chosen.file;
}

namespace {

// The whole description; it may also be a pipe (read to its end).
std::optional<std::string> readDescription(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // open succeeds on a folder when only reading, so folders are refused explicitly. Size is not
  // consulted, since a pipe reports none that is useful.
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The limit is 64 MiB, tested before each append, so the text can exceed it by at most one
    // buffer before being refused.
    if (n <= 0 || text.size() > (size_t(64) << 20)) {
      close(fd);
      if (n < 0 || text.size() > (size_t(64) << 20)) return std::nullopt;
      return text;
    }
    text.append(buffer, size_t(n));
  }
}

}  // namespace

namespace {

// The program the child runs: a self-contained executable, the runtime
// inside the bundle, or the one the description names; absent when there
// is none.
void chooseTheExecutable(Fixed& fixed) {
  // The helper bundle is named after "CFBundleName"; without that name only the main bundle is
  // searched.
  if (auto name = base::stringMember(fixed.info, "CFBundleName"))
    fixed.helperBundle = base::joinPath(base::joinPath(fixed.bundle, "Contents/Helpers"), *name + ".app");
  auto frozenPath = [&fixed](const std::string& name) {
    if (fixed.helperBundle) {
      std::string inHelper = *fixed.helperBundle + "/Contents/MacOS/" + name;
      if (isExecutableFile(inHelper)) return inHelper;
    }
    // Returned without a test. readTheRuntime checks the final choice, so a missing program is
    // reported with this path.
    return fixed.bundle + "/Contents/MacOS/" + name;
  };
  if (auto name = fixed.runtimeMember("executable")) fixed.frozen = frozenPath(*name);
  if (auto given = fixed.runtimeMember(bunInBundleKey)) {
    std::string path = startsWith(*given, "Contents/") ? base::joinPath(fixed.bundle, *given) : *given;
    // A path that is not executable is ignored, which lets the choice fall through to "bun".
    if (isExecutableFile(path)) fixed.bunInBundle = path;
  }
  // Order of preference: the self-contained executable, the runtime in the bundle, then "bun".
  if (fixed.frozen) {
    fixed.executable = *fixed.frozen;
  } else if (fixed.bunInBundle) {
    fixed.executable = *fixed.bunInBundle;
  } else if (auto bun = fixed.runtimeMember("bun")) {
    fixed.executable = *bun;
  } else {
    unavailable("neither executable nor bun");
  }
}

}  // namespace

void readTheRuntime(Fixed& fixed) {
  const std::string name = base::lastComponent(fixed.runtimeFile);
  auto text = readDescription(fixed.runtimeFile);
  auto object = text ? base::parseJsonObject(*text) : std::nullopt;
  if (!object) unavailable(name + " is not a JSON object");
  fixed.runtimeObject = std::move(*object);
  fixed.runtime = runtimeStrings(fixed.runtimeObject);
  // Removes the 13 characters of the suffix: "side-panel-runtime.json" leaves "side-panel". This
  // relies on the file name ending in that suffix.
  fixed.unit = name.substr(0, name.size() - kRuntimeSuffix.size());
  fixed.prefix = prefixOf(fixed.unit);
  // Must be set before chooseTheExecutable, which reads the bundle name from it.
  fixed.info = fixed.infoList;
  chooseTheExecutable(fixed);
  if (!isExecutableFile(fixed.executable)) unavailable(fixed.executable + " is not executable");
  // A self-contained executable needs no separate shell file; any other program does.
  if (!fixed.frozen) {
    auto shell = fixed.runtimeMember("shell");
    if (!shell || !base::fileExists(*shell)) unavailable("shell is missing");
  }
}

void buildTheEnvironment(Fixed& fixed) {
  EnvironmentInputs in;
  for (char** entry = environ; entry && *entry; entry++) {
    std::string pair = *entry;
    size_t equals = pair.find('=');
    // Entries without a name are skipped. The split is at the first "=", so "A=b=c" gives A the
    // value "b=c"; of duplicate names the first is kept.
    if (equals == std::string::npos || equals == 0) continue;
    in.inherited.emplace(pair.substr(0, equals), pair.substr(equals + 1));
  }
  auto inherited = [&](const char* name) -> std::optional<std::string> {
    auto it = in.inherited.find(name);
    if (it == in.inherited.end()) return std::nullopt;
    return it->second;
  };
  // The variable alone is not enough: a launcher born under process 1 has no host that could be
  // followed.
  fixed.hostedByItsParent = fixed.bornUnder != 1 && inherited("MENU_BAR_HOSTED") == "1";
  // Stays 0 unless hosted with a readable number. Supervisor waits for a new root only when this
  // is above 0.
  fixed.rootWaitSeconds = 0;
  if (fixed.hostedByItsParent)
    if (auto text = inherited("MENU_BAR_ROOT_WAIT_SECONDS"))
      if (auto seconds = parseSeconds(*text); seconds && !std::isnan(*seconds)) fixed.rootWaitSeconds = *seconds;
  in.runtime = fixed.runtime;
  in.runtimeObject = fixed.runtimeObject;
  in.prefix = fixed.prefix;
  in.bundle = fixed.bundle;
  in.executable = fixed.executable;
  in.frozen = fixed.frozen.has_value();
  in.launcherPid = getpid();
  in.hostedByItsParent = fixed.hostedByItsParent;
  fixed.environment = childEnvironment(in);
}

}  // namespace launcher
