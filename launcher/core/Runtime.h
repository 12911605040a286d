// The runtime description and the child's environment.
//
// A bundle's Contents/Resources holds one "<unit>-runtime.json" that says
// what the child runs (a self-contained executable, or the runtime binary
// with a script) and which services it wants. These functions choose and
// read it, pick the program, and build the child's environment. Start-up
// calls them once; nothing here is recomputed for a replacement child.
//
// The pure pieces take their inputs as arguments so they can be tested
// alone; the start-up steps are at the bottom.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "launcher/core/Fixed.h"

namespace launcher {

// Writes "runtime is unavailable: " + text + "\n" to standard error and
// exits with status 66.
[[noreturn]] void unavailable(const std::string& text);

// The chosen description's path, or else the text for `unavailable`.
// `candidates` are paths in folder-listing order.
struct RuntimeChoice {
  std::optional<std::string> file;
  std::string problem;
};
RuntimeChoice chooseRuntimeFile(const std::vector<std::string>& candidates, const std::string& executableName);

// The string members of a description, "~/" expanded.
std::map<std::string, std::string> runtimeStrings(const base::Json& object);
// "say-it" -> "SAY_IT_".
std::string prefixOf(const std::string& unit);
// "~/x" -> home + "/x"; "Contents/x" -> bundle + "/Contents/x"; else unchanged.
std::string resolvedRuntimeValue(const std::string& value, const std::string& bundleFolder);
bool isCallerSession(const std::string& name);
// Whether an inherited variable never reaches the child.
bool isFiltered(const std::string& name);
// An existing regular file (after symlinks) that we may execute.
bool isExecutableFile(const std::string& path);

// Inputs of the child's environment, all fixed at start-up.
struct EnvironmentInputs {
  std::map<std::string, std::string> inherited;
  std::map<std::string, std::string> runtime;
  base::Json runtimeObject = base::Json::object();
  std::string prefix;
  std::string bundle;
  std::string executable;
  bool frozen = false;
  pid_t launcherPid = 0;
  bool hostedByItsParent = false;
};
// The child's environment: the inherited one without filtered names, then
// PATH, the prefixed launcher variables and the description's
// "environment", later entries winning.
std::map<std::string, std::string> childEnvironment(const EnvironmentInputs& inputs);

// "MENU_BAR_ROOT_WAIT_SECONDS" as a number: absent unless the whole text is
// one (leading or trailing blanks, or nothing, are not).
std::optional<double> parseSeconds(const std::string& text);

// --- Start-up steps (they fill in `fixed` and may end the program).
// Step 6 after `identity`: `executableName` and `runtimeFile`.
void chooseTheRuntime(Fixed& fixed);
// Step 8: `runtimeObject` … `executable`, with their checks.
void readTheRuntime(Fixed& fixed);
// Step 10: `hostedByItsParent`, `rootWaitSeconds` and `environment`.
void buildTheEnvironment(Fixed& fixed);

}  // namespace launcher
