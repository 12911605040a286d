/*
 * Serves a desktop host's requests over a Unix socket, one JSON reply for each line. Lines arrive
 * on the main loop and go to `answer`, which tries refresh, URL and invoke in that order and
 * passes the work to the menu owner or the URL relay. The object keeps references to its first
 * three constructor arguments, so they must outlive it.
 */
#include "launcher/app/HostSocket.h"

#include <unistd.h>

#include "base/Clock.h"
#include "launcher/core/DeadSocket.h"
#include "launcher/core/DeathLog.h"
#include "launcher/app/URLRelay.h"

namespace launcher {

using base::Json;

HostSocket::HostSocket(const Fixed& fixed, const ChildLife& life, MenuOwner& menuOwner,
                       std::function<void(const std::string& url)> arrived)
    : fixed_(fixed), life_(life), menuOwner_(menuOwner), arrived_(std::move(arrived)) {}

void HostSocket::listenOnceTheChildDraws() {
  // A failed attempt leaves `hostListener_` null, so a later call tries again and logs again.
  if (!fixed_.hosted || !fixed_.drawsTheChildsMenu || hostListener_) return;
  bool listening = listenForTheHost();
  append({{"at", base::clockNow()},
          {"kind", "host-listening"},
          {"socket", fixed_.menuSocketPath},
          {"listening", listening}},
         deathLog(fixed_, getpid()));
}

bool HostSocket::listenForTheHost() {
  auto listening = listenInAnOwnerOnlyFolder(fixed_.menuDirectory, fixed_.menuSocketPath);
  if (!listening) return false;
  hostListener_ = std::make_unique<base::LineServer>(
      base::Loop::main(), std::move(*listening), [this](base::LineServer::PeerId peer, std::string_view line) {
        hostListener_->send(peer, base::compact(answer(line)) + "\n");
      });
  return true;
}

Json HostSocket::answer(std::string_view line) {
  auto request = base::parseJsonObject(line);
  if (!request) return {{"error", "not-json"}};

  // A false "refresh" counts as absent, and the members below are still tried.
  if (base::boolMember(*request, "refresh").value_or(false))
    return {{"refreshed", menuOwner_.drawnOnce() ? menuOwner_.publish() : false}};

  if (auto url = base::stringMember(*request, "url")) return answerForURL(fixed_, life_, *url, arrived_);

  if (auto id = base::stringMember(*request, "invoke")) {
    auto current = menuOwner_.titleOf(*id);
    auto title = base::stringMember(*request, "title");
    // The host may show an outdated menu. Comparing titles stops an id that has since passed from
    // "Save" to "Quit" from running the wrong row; a request without a title is refused as well.
    if (!current || !title || *current != *title)
      return {{"error", "invoke-row-changed"}, {"id", *id}, {"title", current ? Json(*current) : Json(nullptr)}};
    if (!menuOwner_.send(*id)) return {{"error", "shell-not-listening"}, {"id", *id}};
    return {{"invoked", *id}, {"title", *title}};
  }

  return {{"error", "unknown-request"}};
}

}  // namespace launcher
