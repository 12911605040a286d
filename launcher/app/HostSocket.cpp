#include "launcher/app/HostSocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/LineServer.h"
#include "launcher/core/DeadSocket.h"
#include "launcher/core/DeathLog.h"
#include "launcher/core/Extensions.h"
#include "launcher/core/URLComponents.h"
#include "launcher/core/Values.h"
#include "launcher/desktop/MenuOwner.h"

namespace launcher {

using base::Json;

bool listenForTheHost() {
  // The folder is the user's own: nobody else may reach the socket in it.
  base::makeFolders(menuDirectory, 0700);
  chmod(menuDirectory.c_str(), 0700);
  removeDeadSocket(menuSocketPath);
  auto listening = base::listenOnUnixSocket(menuSocketPath, 8);
  if (!listening) return false;
  base::LineServer::Limits limits;
  limits.readChunk = 4096;
  hostListener = std::make_unique<base::LineServer>(
      base::Loop::main(), std::move(*listening),
      [](base::LineServer::PeerId peer, std::string_view line) {
        hostListener->send(peer, base::compact(answer(line)) + "\n");
      },
      limits);
  return true;
}

Json answer(std::string_view line) {
  auto request = base::parseJsonObject(line);
  if (!request) return {{"error", "not-json"}};

  if (base::boolMember(*request, "refresh").value_or(false))
    return {{"refreshed", menuOwner && menuOwner->drawnOnce() ? menuOwner->publish() : false}};

  if (auto url = base::stringMember(*request, "url")) {
    auto scheme = url->size() <= linkFileBytes ? lowerCasedSchemeOf(*url) : std::nullopt;
    if (!scheme || !schemes.count(*scheme)) return {{"error", "url-scheme-not-mine"}, {"url", *url}};
    if (deliveryHooks.arrived) deliveryHooks.arrived(*url);
    Json shell = nullptr;
    if (child && child->running()) shell = child->pid();
    return {{"delivered", *url}, {"shell", shell}};
  }

  if (auto id = base::stringMember(*request, "invoke")) {
    auto current = menuOwner ? menuOwner->titleOf(*id) : std::nullopt;
    auto title = base::stringMember(*request, "title");
    if (!current || !title || *current != *title)
      return {{"error", "invoke-row-changed"}, {"id", *id}, {"title", current ? Json(*current) : Json(nullptr)}};
    if (!menuOwner->send(*id)) return {{"error", "shell-not-listening"}, {"id", *id}};
    return {{"invoked", *id}, {"title", *title}};
  }

  return {{"error", "unknown-request"}};
}

void listenOnceTheChildDraws() {
  if (!hosted || !drawsTheChildsMenu || hostListener) return;
  bool listening = listenForTheHost();
  append({{"at", base::clockNow()}, {"kind", "host-listening"}, {"socket", menuSocketPath}, {"listening", listening}},
         deathLog(getpid()));
}

}  // namespace launcher
