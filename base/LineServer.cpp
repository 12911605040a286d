#include "base/LineServer.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <uv.h>

namespace base {

std::optional<Fd> listenOnUnixSocket(const std::string& path, int backlog, std::string* error) {
  auto fail = [&](const std::string& what) -> std::optional<Fd> {
    if (error) *error = what;
    return std::nullopt;
  };
  sockaddr_un address{};
  if (path.empty() || path.size() >= 104) return fail("socket path too long: " + path);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(std::string("socket: ") + strerror(errno));
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return fail(std::string("bind: ") + strerror(errno));
  // Owner-only at once; the folder it lives in should be owner-only too, so
  // that nobody can connect in the moment before this.
  chmod(path.c_str(), 0600);
  if (::listen(fd.get(), backlog) != 0) return fail(std::string("listen: ") + strerror(errno));
  return fd;
}

struct LineServer::Peer {
  uv_poll_t poll;
  LineServer* server = nullptr;
  PeerId id = 0;
  int fd = -1;
  pid_t pid = 0;
  std::string in;      // received bytes not yet handed out as lines
  size_t scanned = 0;  // bytes of `in` known to hold no line feed
  std::string out;     // replies not yet taken by the socket
  size_t outStart = 0;
  bool readEnded = false;
  int events = 0;  // the poll events asked for

  size_t queued() const { return out.size() - outStart; }
  size_t nextFeed() {
    size_t feed = in.find('\n', scanned);
    scanned = feed == std::string::npos ? in.size() : feed;
    return feed;
  }
};

LineServer::LineServer(Loop& loop, Fd listening, LineHandler onLine, Limits limits)
    : loop_(loop), listening_(std::move(listening)), onLine_(std::move(onLine)), limits_(limits) {
  acceptor_ = std::make_unique<ReadableSource>(loop_, listening_.get(), [this] { accept(); });
}

LineServer::~LineServer() {
  acceptor_.reset();
  while (!peers_.empty()) close(peers_.begin()->first);
}

void LineServer::accept() {
  for (;;) {
    int fd = accept4(listening_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or a failed accept: nothing to do
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != geteuid()) {
      ::close(fd);
      continue;
    }
    Peer* peer = new Peer;
    peer->server = this;
    peer->id = nextId_++;
    peer->fd = fd;
    peer->pid = credentials.pid;
    if (uv_poll_init(loop_.uv(), &peer->poll, fd) != 0) {
      ::close(fd);
      delete peer;
      continue;
    }
    peer->poll.data = peer;
    peers_[peer->id] = peer;
    update(*peer);
  }
}

void LineServer::update(Peer& peer) {
  size_t queued = peer.queued();
  if (peer.readEnded && queued == 0 && peer.nextFeed() == std::string::npos) {
    close(peer.id);  // everything owed was sent; an unfinished last line is dropped
    return;
  }
  int events = 0;
  if (!peer.readEnded && queued <= limits_.maxQueued) events |= UV_READABLE;
  if (queued > 0) events |= UV_WRITABLE;
  if (events == peer.events) return;
  peer.events = events;
  if (events == 0) {
    uv_poll_stop(&peer.poll);
    return;
  }
  uv_poll_start(&peer.poll, events, [](uv_poll_t* handle, int status, int ready) {
    Peer* peer = static_cast<Peer*>(handle->data);
    LineServer* server = peer->server;
    PeerId id = peer->id;
    if (status < 0) {
      server->close(id);
      return;
    }
    if (ready & UV_WRITABLE) {
      server->flush(*peer);
      if (!server->peers_.count(id)) return;
    }
    if (ready & UV_READABLE) server->readable(*peer);
    if (!server->peers_.count(id)) return;
    server->drive(*peer);
  });
}

void LineServer::readable(Peer& peer) {
  std::string chunk(limits_.readChunk, '\0');
  ssize_t n = recv(peer.fd, chunk.data(), chunk.size(), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n < 0) {
    close(peer.id);
    return;
  }
  if (n == 0) {
    peer.readEnded = true;  // still answer what it sent, and send what is owed
    return;
  }
  peer.in.append(chunk.data(), size_t(n));
}

void LineServer::drive(Peer& peer) {
  // One line at a time, and only while the peer takes its replies: a peer
  // that does not read gets no more answers computed for it.
  PeerId id = peer.id;
  size_t start = 0;
  while (peer.queued() <= limits_.maxQueued) {
    size_t feed = peer.nextFeed();
    if (feed == std::string::npos) break;
    std::string line = peer.in.substr(start, feed - start);
    start = feed + 1;
    peer.scanned = start;
    onLine_(id, line);
    if (!peers_.count(id)) return;  // the reply could not be sent: the peer is gone
  }
  if (start > 0) {
    peer.in.erase(0, start);
    peer.scanned -= start;
  }
  if (peer.nextFeed() == std::string::npos && peer.in.size() > limits_.maxLine) {
    close(id);
    return;
  }
  update(peer);
}

std::optional<pid_t> LineServer::peerPid(PeerId id) const {
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second->pid;
}

void LineServer::send(PeerId id, std::string_view bytes) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  Peer& peer = *it->second;
  peer.out.append(bytes);
  flush(peer);
}

void LineServer::flush(Peer& peer) {
  while (peer.outStart < peer.out.size()) {
    ssize_t n = ::send(peer.fd, peer.out.data() + peer.outStart, peer.out.size() - peer.outStart, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      close(peer.id);
      return;
    }
    peer.outStart += size_t(n);
  }
  if (peer.outStart == peer.out.size()) {
    peer.out.clear();
    peer.outStart = 0;
  } else if (peer.outStart > (64u << 10) && peer.outStart * 2 > peer.out.size()) {
    peer.out.erase(0, peer.outStart);
    peer.outStart = 0;
  }
  // The poll events follow once the lines of this turn are handled.
  if (peer.queued() > 0 && !(peer.events & UV_WRITABLE)) update(peer);
}

void LineServer::close(PeerId id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  Peer* peer = it->second;
  peers_.erase(it);
  uv_poll_stop(&peer->poll);
  uv_close(reinterpret_cast<uv_handle_t*>(&peer->poll), [](uv_handle_t* handle) {
    Peer* peer = static_cast<Peer*>(handle->data);
    ::close(peer->fd);
    delete peer;
  });
}

}  // namespace base
