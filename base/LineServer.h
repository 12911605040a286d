// A Unix-domain stream socket server that speaks lines, on a loop.
//
// Every line a peer sends (the bytes before a line feed) is handed to the
// line handler on the loop; replies go back with `send`, in order. Nothing
// here ever blocks the loop: sockets are non-blocking, replies wait in a
// per-peer queue until the peer reads them, and while a peer leaves more
// than `maxQueued` bytes unread its further requests are not read (so a peer
// that never reads cannot make the server hold unbounded memory). A peer
// whose unfinished line grows beyond `maxLine` bytes is disconnected. A peer
// that closes its sending side still gets the replies owed to it.
//
// Peers of another user are refused at once (their user id, from the
// kernel's peer credentials, differs from the server's effective one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/Loop.h"

namespace base {

// Creates a non-blocking, close-on-exec Unix stream socket bound to `path`,
// readable and writable by its owner only, listening with `backlog`. Fails
// (absent, with `error`) when the path has 104 bytes or more, or when
// creating, binding or listening fails. Nothing at `path` is removed first.
std::optional<Fd> listenOnUnixSocket(const std::string& path, int backlog, std::string* error = nullptr);

class LineServer {
 public:
  using PeerId = uint64_t;
  using LineHandler = std::function<void(PeerId peer, std::string_view line)>;

  struct Limits {
    size_t readChunk = 4096;       // bytes read per readiness event
    size_t maxLine = 16u << 20;    // an unfinished line longer than this ends the connection
    size_t maxQueued = 1u << 20;   // reading pauses while more than this waits to be sent
  };

  // Takes a listening socket (see listenOnUnixSocket). The handler must not
  // destroy the server.
  LineServer(Loop& loop, Fd listening, LineHandler onLine, Limits limits);
  LineServer(Loop& loop, Fd listening, LineHandler onLine) : LineServer(loop, std::move(listening), std::move(onLine), Limits{}) {}
  ~LineServer();  // closes every connection and the listening socket
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // Queues `bytes` for `peer` and sends what the socket takes now; dropped
  // when the peer is gone.
  void send(PeerId peer, std::string_view bytes);
  size_t peers() const { return peers_.size(); }
  // The peer's process id as the kernel gave it when the peer connected;
  // absent for a peer that is gone.
  std::optional<pid_t> peerPid(PeerId peer) const;

 private:
  struct Peer;
  void accept();
  void readable(Peer& peer);
  void drive(Peer& peer);
  void flush(Peer& peer);
  void update(Peer& peer);
  void close(PeerId id);

  Loop& loop_;
  Fd listening_;
  LineHandler onLine_;
  Limits limits_;
  std::unique_ptr<ReadableSource> acceptor_;
  std::map<PeerId, Peer*> peers_;
  PeerId nextId_ = 1;
};

}  // namespace base
