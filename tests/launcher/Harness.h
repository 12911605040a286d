// Black-box harness: generated application bundles holding a copy of the
// built launcher, run with real node or bun children.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/Json.h"
#include "tests/support/JsonLines.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Wait.h"

namespace harness {

const std::string kBinDir = TARNWELL_BIN_DIR;
const std::string kNode = "/usr/bin/node";
const std::string kBun = std::string(TARNWELL_THIRD_PARTY) + "/node_modules/@oven/bun-linux-x64/bin/bun";

using test_support::TempFolder;

void writeText(const std::string& path, const std::string& text, bool executable = false);
std::string readText(const std::string& path);
using test_support::readJsonLines;
using test_support::waitUntil;

// An application bundle Foo.app with the launcher as Contents/MacOS/<name>.
class Bundle {
 public:
  Bundle(const std::string& folder, const std::string& name = "Hello");
  // Info.plist as XML (or binary) from a JSON object.
  void info(const base::Json& dictionary, bool binary = false);
  void infoBytes(const std::string& bytes);
  // Contents/Resources/<unit>-runtime.json.
  void runtime(const std::string& unit, const base::Json& description);
  // Contents/Resources/<name>; returns its path.
  std::string resource(const std::string& name, const std::string& text);
  const std::string& path() const { return path_; }
  std::string executable() const { return path_ + "/Contents/MacOS/" + name_; }
  std::string resources() const { return path_ + "/Contents/Resources"; }

 private:
  std::string path_;
  std::string name_;
};

// A piped bundle (a URL scheme) whose runtime runs `script` with `runtime`.
// `extra` members are added to the runtime description.
void makeScriptBundle(Bundle& bundle, const std::string& script, const std::string& runtime = kNode,
                      const base::Json& extraRuntime = base::Json::object(),
                      const base::Json& extraInfo = base::Json::object(), bool pipedApp = true);

struct Options {
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;  // added to a small base environment
  std::string home;                                // HOME; required
  bool throughShell = false;  // run under an intermediate sh that waits on `releaseShell`
};

// A launcher process whose standard output and error go to files.
class Launcher {
 public:
  Launcher(const std::string& executable, const Options& options);
  ~Launcher();  // kills whatever is left of it
  pid_t pid() const { return pid_; }
  pid_t shell() const { return shell_; }
  void signal(int number) const;
  // Exit status (128 + n when killed by signal n); absent on timeout.
  std::optional<int> wait(double seconds = 10);
  std::string output() const { return readText(out_); }
  std::string errors() const { return readText(err_); }
  bool outputHas(const std::string& text, double seconds = 10) const;
  // Ends the intermediate shell (throughShell), so the launcher's parent goes away.
  void releaseShell();

 private:
  pid_t pid_ = 0;
  pid_t shell_ = 0;
  int shellInput_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
};

// Runs the launcher to its end and returns (status, stdout, stderr).
struct Result {
  int status = -1;
  std::string output;
  std::string errors;
};
Result runToEnd(const std::string& executable, const Options& options, double seconds = 15);

// Makes this test process adopt orphaned descendants (so restarted launchers
// can be waited for).
void becomeSubreaper();

// Waits for any child process `pid` of ours (adopted or not) to end.
std::optional<int> waitForPid(pid_t pid, double seconds);

bool alive(pid_t pid);

}  // namespace harness
