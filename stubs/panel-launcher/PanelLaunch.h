// How a panel bundle's executable becomes the panel's runtime: which runtime
// description it reads, which program it runs, with which environment and
// arguments. Nothing here supervises anything: the runtime replaces this
// process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"

namespace panel {

// Exit statuses.
inline constexpr int EXIT_UNAVAILABLE = 66;  // description, program or views library missing or invalid
inline constexpr int EXIT_CANNOT_START = 71;  // exec failed, or the icon could not be written

// An executable named "<name>-app" prefers the resource "<name>-runtime.json".
inline constexpr std::string_view EXECUTABLE_SUFFIX = "-app";
inline constexpr std::string_view RUNTIME_SUFFIX = "-runtime.json";
// The runtime description used when nothing names another one.
inline constexpr std::string_view DEFAULT_RUNTIME_NAME = "panel";
// PATH given to the runtime, whatever this process inherited.
inline constexpr std::string_view RUNTIME_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

// The bundle this program runs from: the folder holding Contents/MacOS/<program>.
struct Bundle {
  std::string path;  // no trailing "/"
  std::optional<base::Json> info;  // Contents/Info.plist when it is a readable dictionary

  std::string resource(std::string_view name) const;  // Contents/Resources/<name>
  std::optional<std::string> identifier() const;       // "CFBundleIdentifier"
};

// The bundle of the running executable (/proc/self/exe); absent when the
// executable's path cannot be read.
std::optional<Bundle> bundleOfThisProgram();

// What to run and what to tell it.
struct Launch {
  std::string executable;            // program path, exec'd as written
  std::vector<std::string> leading;  // arguments before the passed-on ones
  std::string identity;
  std::string name;
  std::string entry;
  std::string views;                 // the native views library
};

// "<name>-app" with a matching description, else "TarnwellApplicationID", else "panel".
std::string runtimeName(const Bundle& bundle, std::string_view executableName);

// A value starting with "Contents/" lies inside the bundle; any other value is
// taken as written.
std::string fromBundle(const Bundle& bundle, const std::string& value);

// The bundle's own Contents/Frameworks/libViews.dylib when it exists, else the
// one of the outermost application bundle holding this one (not checked here).
std::string viewsPath(const Bundle& bundle);

// A regular file this process may execute (directories do not count).
bool isExecutableFile(const std::string& path);

// Reads and checks the runtime description and decides the program; absent
// on any failure (the caller exits EXIT_UNAVAILABLE).
std::optional<Launch> planLaunch(const Bundle& bundle, std::string_view executableName);

// Variables of a calling coding-agent session, which must not leak into the runtime.
bool isCallerSession(std::string_view name);

// Sets the runtime's variables in this process's environment, removes
// BUN_OPTIONS and every calling-session variable.
void prepareEnvironment(const Launch& launch);

// Replaces this process with the runtime: program, leading arguments, then
// `passedOn`. Returns only when the exec failed, with its errno.
int execLaunch(const Launch& launch, const std::vector<std::string>& passedOn);

}  // namespace panel
