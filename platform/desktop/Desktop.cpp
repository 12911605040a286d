#include "platform/desktop/Desktop.h"

#include <cstdlib>

#include "platform/desktop/Headless.h"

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
  return "regular";
}

std::unique_ptr<Desktop> makeDesktop(base::Loop& mainQueue, pid_t ownPid, const std::string& ownBundleIdentifier) {
  const char* setting = getenv("TARNWELL_DESKTOP");
  std::string value = setting ? setting : "";
  std::string folder;
  if (value.rfind("headless:", 0) == 0) folder = value.substr(9);
  // Only the headless backend exists so far; anything else gets its empty scene.
  return std::make_unique<HeadlessDesktop>(mainQueue, ownPid, ownBundleIdentifier, folder);
}

}  // namespace desktop
