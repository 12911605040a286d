/*
 * Carries a URL from a second launcher to the running one over a Unix socket, with both ends of
 * the exchange here. The second launcher takes the URL off its command line, connects, sends one
 * JSON line and waits for one line back; the outcome decides whether it exits or goes on to become
 * the application. The running launcher answers each line from its main loop and passes accepted
 * URLs to its callback before it replies. takeTheOpenedURL has to run before forwardTheOpenedURL,
 * which needs the URL it stored and the schemes read in between.
 */
#include "launcher/app/URLRelay.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "launcher/core/DeadSocket.h"
#include "launcher/core/Leave.h"
#include "launcher/core/Links.h"

namespace launcher {

using base::Json;

namespace {

constexpr double kAnswerSeconds = 30;

// Returns 0 when the path cannot be examined; stop() takes that value as "no socket of ours".
// lstat looks at the entry itself and does not follow a symbolic link.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One line from `fd` within `seconds`; absent when the peer closed first or
// the time ran out.
std::optional<std::string> readAnswer(int fd, double seconds) {
  // The deadline is fixed once, so an answer that trickles in piece by piece cannot stretch the
  // wait. The steady clock keeps changes of the system time out of it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string received;
  while (received.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    int n = poll(&ready, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the deadline check, which ends the wait.
    if (n <= 0) continue;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    received.append(buffer, size_t(got));
  }
  // Whatever came after the first newline is dropped.
  return received.substr(0, received.find('\n'));
}

Forwarded refusal(std::string* detail, const std::string& why) {
  if (detail) *detail = why;
  return Forwarded::refused;
}

}  // namespace

std::string urlSocketPath(const Fixed& fixed) { return base::joinPath(fixed.perUserFolder(), "urls.sock"); }

Json answerForURL(const Fixed& fixed, const ChildLife& life, const std::string& url,
                  const std::function<void(const std::string& url)>& arrived) {
  // The scheme is checked before the callback runs, so a foreign URL is answered but never
  // received.
  if (!isOneOfOurURLs(fixed, url)) return {{"error", "url-scheme-not-mine"}, {"url", url}};
  if (arrived) arrived(url);
  Json shell = nullptr;
  if (life.running()) shell = life.pid();
  return {{"delivered", url}, {"shell", shell}};
}

// ---------------------------------------------------------------- the second launcher

Forwarded forwardTheURL(const std::string& socketPath, const std::string& url, double seconds, std::string* detail) {
  // Nobody can listen at a path of 104 bytes or more.
  if (socketPath.empty() || socketPath.size() >= 104) return Forwarded::nobodyListens;
  // The zeroed address supplies the terminator that the memcpy below leaves out; the length check
  // above allows at most 103 bytes of path.
  sockaddr_un address{};
  base::Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return refusal(detail, std::string("socket: ") + strerror(errno));
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // No socket file, a socket nobody accepts on, or a path through something that is not a folder
    // all mean that no application runs. Other errors count as a refusal, so this launcher does
    // not start a second application on a doubtful result.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return Forwarded::nobodyListens;
    return refusal(detail, socketPath + ": " + strerror(errno));
  }
  std::string request = base::compact(Json{{"url", url}}) + "\n";
  if (!base::writeAll(fd.get(), request)) return refusal(detail, std::string("the application: ") + strerror(errno));
  auto line = readAnswer(fd.get(), seconds);
  if (!line) return refusal(detail, "the running application did not answer");
  auto answer = base::parseJsonObject(*line);
  // Only an answer that repeats the very URL sent counts as delivered.
  if (answer && base::stringMember(*answer, "delivered") == url) return Forwarded::delivered;
  if (answer && base::stringMember(*answer, "error")) return refusal(detail, *base::stringMember(*answer, "error"));
  return refusal(detail, "the running application answered " + *line);
}

void takeTheOpenedURL(Fixed& fixed) {
  if (fixed.firstArgument() != openURLFlag) return;
  if (fixed.commandLine.size() != 2) {
    base::writeAll(2, "usage: " + openURLFlag + " <url>\n");
    leave(1);
  }
  fixed.openedURL = fixed.commandLine[1];
  // The child's arguments are built from this command line, so the flag and the URL must not stay
  // in it. The later checks of the first argument then find no flag either.
  fixed.commandLine.clear();
}

void forwardTheOpenedURL(const Fixed& fixed) {
  // Without schemes the running application opens no URL socket, so there is nobody to ask.
  if (!fixed.openedURL || fixed.schemes.empty()) return;
  std::string detail;
  switch (forwardTheURL(urlSocketPath(fixed), *fixed.openedURL, kAnswerSeconds, &detail)) {
    case Forwarded::delivered:
      leave(0);
    case Forwarded::refused:
      base::writeAll(2, "URL not delivered: " + detail + "\n");
      leave(1);
    case Forwarded::nobodyListens:
      return;
  }
}

// ---------------------------------------------------------------- the running application

URLRelay::URLRelay(const Fixed& fixed, const ChildLife& life,
                   std::function<void(const std::string& url, std::optional<pid_t> sender)> arrived)
    : fixed_(fixed), life_(life), arrived_(std::move(arrived)), path_(urlSocketPath(fixed)) {}

URLRelay::~URLRelay() { stop(); }

bool URLRelay::listen() {
  if (server_) return true;
  auto listening = listenInAnOwnerOnlyFolder(fixed_.perUserFolder(), path_);
  if (!listening) return false;
  // Remembered so that stop() can tell this socket file from one that another process put at the
  // same path later.
  inode_ = inodeOf(path_);
  server_ = std::make_unique<base::LineServer>(
      base::Loop::main(), std::move(*listening), [this](base::LineServer::PeerId peer, std::string_view line) {
        // The answer starts as the worst case and improves with each check: not JSON, then JSON
        // without a "url" string, then the real answer.
        Json answer = {{"error", "not-json"}};
        auto request = base::parseJsonObject(line);
        if (request) answer = {{"error", "unknown-request"}};
        if (auto url = request ? base::stringMember(*request, "url") : std::nullopt) {
          std::optional<pid_t> sender = server_->peerPid(peer);
          answer = answerForURL(fixed_, life_, *url, [&](const std::string& taken) { arrived_(taken, sender); });
        }
        server_->send(peer, base::compact(answer) + "\n");
      });
  return true;
}

void URLRelay::stop() {
  if (!server_) return;
  // The server goes first, which also makes a second stop() do nothing. The file is removed only
  // while its inode is still the recorded one; otherwise it belongs to someone else.
  server_.reset();
  if (inode_ != 0 && inodeOf(path_) == inode_) unlink(path_.c_str());
}

}  // namespace launcher
