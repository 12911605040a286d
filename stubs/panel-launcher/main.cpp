// panel-launcher: the executable of a panel bundle.
//
//   panel-launcher --write-icon PATH   draws the icon into a new PNG file
//   panel-launcher [ARGS...]           execs the panel's runtime with ARGS behind its own
//
// Exit statuses: 0 icon written; 66 runtime description, program or views
// library missing or invalid, or the icon could not be drawn; 71 the exec
// failed or the icon could not be written. Only those two 71 cases print.
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/Files.h"
#include "base/Processes.h"
#include "stubs/panel-launcher/PanelIcon.h"
#include "stubs/panel-launcher/PanelLaunch.h"

namespace {

int writeIcon(const std::string& path) {
  auto png = panel::renderIcon();
  if (!png) return panel::EXIT_UNAVAILABLE;
  std::string error;
  if (!panel::writeNewFile(path, *png, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return panel::EXIT_CANNOT_START;
  }
  return 0;
}

// The last component of argument 0, or of our own executable when argument 0
// is missing or empty.
std::string executableName(int argc, char** argv) {
  if (argc > 0 && argv[0] && argv[0][0]) return base::lastComponent(argv[0]);
  auto self = base::executablePath(getpid());
  return self ? base::lastComponent(*self) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-icon") return writeIcon(argv[2]);

  auto bundle = panel::bundleOfThisProgram();
  if (!bundle) return panel::EXIT_UNAVAILABLE;
  auto launch = panel::planLaunch(*bundle, executableName(argc, argv));
  if (!launch) return panel::EXIT_UNAVAILABLE;

  panel::prepareEnvironment(*launch);
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; i++) arguments.emplace_back(argv[i]);
  int error = panel::execLaunch(*launch, arguments);
  std::fprintf(stderr, "panel runtime exec failed: %d\n", error);
  return panel::EXIT_CANNOT_START;
}
