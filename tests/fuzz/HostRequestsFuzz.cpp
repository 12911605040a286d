// Requests on the host socket, line by line as the socket hands them over,
// to a hosted application whose child drew a menu. Every line gets exactly
// one reply, an object of one of the documented kinds.
#include <unistd.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "launcher/app/HostSocket.h"
#include "launcher/desktop/MenuOwner.h"
#include "platform/desktop/Headless.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using namespace launcher;

struct HostedApplication {
  HostedApplication() {
    fixed.identity = "app.fuzz";
    fixed.schemes = {"fuzz", "hello"};
    fixed.piped = fixed.hosted = fixed.drawsTheChildsMenu = true;
    fixed.menuDirectory = fuzz::scratchHome() + "/menu";
    fixed.menuFile = fixed.menuDirectory + "/menu.json";
    desk = std::make_unique<desktop::HeadlessDesktop>(base::Loop::main(), getpid(), fixed.identity, "");
    menuOwner = std::make_unique<MenuOwner>(*desk, fixed, life);
    menuOwner->draw(*base::parseJson(R"([{"kind":"header","title":"Fuzz"},{"id":"a","title":"A","enabled":true},
        {"kind":"separator"},{"id":"m","title":"M","submenu":true},{"id":"b","title":"B","parent":"m"}])"));
    host = std::make_unique<HostSocket>(fixed, life, *menuOwner, [](const std::string&) {});
  }
  Fixed fixed;
  ChildLife life;
  std::unique_ptr<desktop::Desktop> desk;
  std::unique_ptr<MenuOwner> menuOwner;
  std::unique_ptr<HostSocket> host;
};

bool isAReply(const base::Json& reply) {
  if (!reply.is_object() || reply.empty()) return false;
  for (const char* kind : {"error", "refreshed", "delivered", "invoked"})
    if (reply.contains(kind)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HostedApplication* application = new HostedApplication();
  for (std::string_view line : base::splitLines(fuzz::bytesOf(data, size), /*unfinishedToo=*/false)) {
    base::Json reply = application->host->answer(line);
    fuzz::check(isAReply(reply), "every request gets one documented reply");
    fuzz::check(!base::compact(reply).empty(), "the reply serialises");
  }
  return 0;
}
