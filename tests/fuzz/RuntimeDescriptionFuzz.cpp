// A bundle's runtime description as the launcher reads it at start-up: the
// object, its string members, and the child's environment built from it
// (which copies the whole object).
#include "launcher/core/Runtime.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto object = base::parseJsonObject(fuzz::bytesOf(data, size));
  if (!object) return 0;
  launcher::Fixed fixed;
  fixed.runtimeObject = *object;
  fixed.runtime = launcher::runtimeStrings(fixed.runtimeObject);
  launcher::EnvironmentInputs in;
  in.inherited = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/fuzz"}, {"NODE_OPTIONS", "--inspect"}};
  in.runtime = fixed.runtime;
  in.runtimeObject = fixed.runtimeObject;
  in.prefix = launcher::prefixOf("fuzz-app");
  in.bundle = "/Apps/Fuzz.app";
  in.executable = "/Apps/Fuzz.app/Contents/MacOS/fuzz";
  in.frozen = fixed.runtimeMember("executable").has_value();
  in.launcherPid = 4242;
  auto environment = launcher::childEnvironment(in);
  fuzz::check(environment.count("FUZZ_APP_REOPEN_READY_SIGNAL") == 1, "the launcher's own variables are given");
  (void)fixed.runtimeSays("menu", "child");
  return 0;
}
