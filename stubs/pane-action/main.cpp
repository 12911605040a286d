// pane-action: the executable of a pane bundle. Opens the URL named by
// "TarnwellPaneURL" in the bundle's Info.plist with the system's URL opener.
//
// Exit status: 0 when the opener accepted the URL, 1 for anything else (no
// bundle, no such string, not an absolute URL, the opener failed).
#include <string>
#include <unistd.h>

#include "base/Files.h"
#include "base/Plist.h"
#include "base/Processes.h"
#include "stubs/pane-action/PaneURL.h"

int main() {
  auto executable = base::executablePath(getpid());
  if (!executable || executable->front() != '/') return 1;
  // <bundle>/Contents/MacOS/pane-action
  std::string bundle = base::parentFolder(base::parentFolder(base::parentFolder(*executable)));
  auto info = base::readPlistDictionary(bundle + "/Contents/Info.plist");
  if (!info) return 1;
  auto url = base::stringMember(*info, pane::PANE_URL_KEY);
  if (!url || !pane::isAbsoluteURL(*url)) return 1;
  return pane::openWithTheSystem(*url) ? 0 : 1;
}
