/*
 * Turns the bundle around the running executable into a program to exec. bundleOfThisProgram finds
 * the bundle, planLaunch reads its runtime description and yields a complete Launch or nothing,
 * prepareEnvironment writes the Launch into this process's environment, and execLaunch replaces
 * the process. The order matters: execv hands over the environment as it stands, so
 * prepareEnvironment has to run before execLaunch.
 */
#include "stubs/panel-launcher/PanelLaunch.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Plist.h"
#include "base/Processes.h"

extern char** environ;

namespace panel {

namespace {

constexpr std::string_view kCallerSessionNames[] = {"CLAUDECODE", "CODEX_THREAD_ID"};
constexpr std::string_view kCallerSessionPrefixes[] = {"CLAUDE_CODE_"};

constexpr std::string_view kViewsLibrary = "Contents/Frameworks/libViews.dylib";

std::optional<std::string> infoString(const Bundle& bundle, std::string_view key) {
  if (!bundle.info) return std::nullopt;
  return base::stringMember(*bundle.info, key);
}

}  // namespace

std::string Bundle::resource(std::string_view name) const {
  return path + "/Contents/Resources/" + std::string(name);
}

std::optional<std::string> Bundle::identifier() const { return infoString(*this, "CFBundleIdentifier"); }

std::optional<Bundle> bundleOfThisProgram() {
  auto executable = base::executablePath(getpid());
  if (!executable || executable->front() != '/') return std::nullopt;
  // <bundle>/Contents/MacOS/<program>
  Bundle bundle;
  bundle.path = base::parentFolder(base::parentFolder(base::parentFolder(*executable)));
  // An unreadable Info.plist still gives a bundle, with info absent; planLaunch then refuses it
  // because it has no identifier.
  bundle.info = base::readPlistDictionary(bundle.path + "/Contents/Info.plist");
  return bundle;
}

std::string runtimeName(const Bundle& bundle, std::string_view executableName) {
  if (executableName.ends_with(EXECUTABLE_SUFFIX)) {
    // For "notes-app" this is "notes", chosen only if Contents/Resources/notes-runtime.json
    // exists; otherwise the choice falls through to the plist and then the default.
    std::string runtimeOfExecutable(executableName.substr(0, executableName.size() - EXECUTABLE_SUFFIX.size()));
    if (base::fileExists(bundle.resource(runtimeOfExecutable + std::string(RUNTIME_SUFFIX)))) {
      return runtimeOfExecutable;
    }
  }
  if (auto id = infoString(bundle, "TarnwellApplicationID")) return *id;
  return std::string(DEFAULT_RUNTIME_NAME);
}

std::string fromBundle(const Bundle& bundle, const std::string& value) {
  if (value.starts_with("Contents/")) return bundle.path + "/" + value;
  return value;
}

std::string viewsPath(const Bundle& bundle) {
  std::string ownViews = bundle.path + "/" + std::string(kViewsLibrary);
  if (base::fileExists(ownViews)) return ownViews;
  std::string outermostApp = bundle.path;
  // The first match is the outermost application: "/Apps/A.app/Contents/Helpers/B.app" gives
  // "/Apps/A.app". The path has no trailing "/", so a bundle that is not nested does not match on
  // its own name and is used as it is.
  if (auto at = bundle.path.find(".app/"); at != std::string::npos) {
    outermostApp = bundle.path.substr(0, at) + ".app";
  }
  return outermostApp + "/" + std::string(kViewsLibrary);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // access() with X_OK also succeeds for a directory that may be searched, so the file type is
  // checked as well. stat follows symbolic links.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<Launch> planLaunch(const Bundle& bundle, std::string_view executableName) {
  auto text = base::readFile(bundle.resource(runtimeName(bundle, executableName) + std::string(RUNTIME_SUFFIX)));
  if (!text) return std::nullopt;
  auto runtime = base::parseJsonObject(*text);
  if (!runtime) return std::nullopt;

  Launch launch;
  auto identifier = bundle.identifier();
  auto identity = base::stringMember(*runtime, "identity");
  auto entry = base::stringMember(*runtime, "entry");
  auto name = base::stringMember(*runtime, "name");
  // The description must carry the same identity as the bundle's own CFBundleIdentifier, so one
  // written for a different bundle is refused.
  if (!identifier || !identity || *identity != *identifier || !entry || !name) return std::nullopt;
  launch.identity = *identity;
  launch.entry = *entry;
  launch.name = *name;

  std::optional<std::string> bunInBundle;
  if (auto value = base::stringMember(*runtime, "bunInBundle")) {
    std::string resolved = fromBundle(bundle, *value);
    // A bundled program that is missing or not executable is not an error here; the "bun" value is
    // tried instead.
    if (isExecutableFile(resolved)) bunInBundle = resolved;
  }

  if (auto executable = base::stringMember(*runtime, "executable")) {
    // Appended to the bundle's MacOS folder even when it starts with "/".
    launch.executable = bundle.path + "/Contents/MacOS/" + *executable;
  } else {
    // Without "executable", the program is a bun binary and the "shell" file becomes its first
    // argument, ahead of the passed-on ones.
    auto shell = base::stringMember(*runtime, "shell");
    if (!shell || !base::fileExists(*shell)) return std::nullopt;
    if (bunInBundle) {
      launch.executable = *bunInBundle;
    } else if (auto bun = base::stringMember(*runtime, "bun")) {
      launch.executable = *bun;
    } else {
      return std::nullopt;
    }
    launch.leading = {*shell};
  }

  launch.views = viewsPath(bundle);
  // Checked once for all the ways of choosing the program, so a Launch that is returned had a
  // runnable program and an existing views library at this moment.
  if (!isExecutableFile(launch.executable) || !base::fileExists(launch.views)) return std::nullopt;
  return launch;
}

bool isCallerSession(std::string_view name) {
  for (auto exact : kCallerSessionNames) {
    if (name == exact) return true;
  }
  for (auto prefix : kCallerSessionPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

void prepareEnvironment(const Launch& launch) {
  setenv("TARNWELL_PANEL_APP_ID", launch.identity.c_str(), 1);
  setenv("TARNWELL_PANEL_APP_NAME", launch.name.c_str(), 1);
  setenv("TARNWELL_ENTRY", launch.entry.c_str(), 1);
  setenv("NATIVE_VIEWS_DYLIB", launch.views.c_str(), 1);
  // setenv needs a null-terminated string, which a string_view does not promise; it copies the
  // value, so the temporary may go.
  setenv("PATH", std::string(RUNTIME_PATH).c_str(), 1);
  unsetenv("BUN_OPTIONS");
  // unsetenv changes `environ` under us, so collect the names first.
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; entry++) {
    std::string_view variable(*entry);
    // The names are copied as strings because views would point into the environment that is about
    // to change.
    names.emplace_back(variable.substr(0, variable.find('=')));
  }
  for (const auto& name : names) {
    if (isCallerSession(name)) unsetenv(name.c_str());
  }
}

int execLaunch(const Launch& launch, const std::vector<std::string>& passedOn) {
  std::vector<std::string> values;
  values.reserve(1 + launch.leading.size() + passedOn.size());
  // By convention the first argument is the program itself.
  values.push_back(launch.executable);
  values.insert(values.end(), launch.leading.begin(), launch.leading.end());
  values.insert(values.end(), passedOn.begin(), passedOn.end());
  std::vector<char*> pointers;
  pointers.reserve(values.size() + 1);
  // The pointers refer to the strings' own buffers, so values must not change from here until
  // execv.
  for (auto& value : values) pointers.push_back(value.data());
  pointers.push_back(nullptr);
  // execv does not search PATH, so the restricted PATH set earlier affects the runtime and not
  // which program starts.
  execv(launch.executable.c_str(), pointers.data());
  return errno;
}

}  // namespace panel
