/*
 * Carries messages between the launcher and its child. A detached reader thread polls the child's
 * pipe, cuts the bytes into lines, matches them against the services' matchers, and sends a line
 * to standard output, posts its act to the main loop, or does both. The splitter and the gathered
 * text belong to that thread alone, while the act count and the began, stopping and finished flags
 * are shared under `mutex_`. `listen` creates the reader, `begin` starts it and `drainAndStop`
 * ends it. In the other direction, `tellTheChild` writes directly from its caller's thread.
 */
#include "launcher/core/MessageStream.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include "launcher/core/Child.h"

namespace launcher {

// ---------------------------------------------------------------- framing

void LineSplitter::feed(std::string_view bytes, const Handler& onLine, const Handler& onPiece) {
  // The views handed out point into `buffer_`, so they hold only during the call. `scanned_`
  // spares an unfinished line from being searched again from its start.
  buffer_.append(bytes);
  for (;;) {
    size_t feed = buffer_.find('\n', scanned_);
    if (feed == std::string::npos) {
      scanned_ = buffer_.size();
      // The limit is tested only when no line feed is left, so a longer line completed by these
      // bytes goes out whole unless pieces of it already went. With a limit of 4, "abcdef" goes
      // out as a piece; a following "gh\nij" gives the piece "gh\n" and keeps "ij".
      if (overlong_ || pending() > maxLine_) {
        overlong_ = true;
        if (pending() > 0) onPiece(std::string_view(buffer_).substr(start_));
        start_ = scanned_;
      }
      break;
    }
    if (overlong_) {
      onPiece(std::string_view(buffer_).substr(start_, feed + 1 - start_));
      overlong_ = false;
    } else {
      onLine(std::string_view(buffer_).substr(start_, feed - start_));
    }
    start_ = scanned_ = feed + 1;
  }
  // Drop handed-out lines once, not per line.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
}

// ---------------------------------------------------------------- matching

MatchedMessage matchChildMessage(std::string_view line, const ChildMessageMatchers& matchers) {
  MatchedMessage matched;
  // Only an object can be a message; skip the parser for anything else.
  size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '{') return matched;
  auto parsed = base::parseJson(line);
  if (!parsed || !parsed->is_object()) return matched;
  for (const ChildMessageMatcher& matcher : matchers) {
    if (auto payload = matcher.match(*parsed)) {
      // This points into `matchers`, which must therefore stay unchanged while the result is in
      // use.
      matched.matcher = &matcher;
      matched.payload = std::move(*payload);
      return matched;
    }
  }
  return matched;
}

// ---------------------------------------------------------------- reading

namespace {

// Copies of ordinary output are gathered up to this size per read.
constexpr size_t kCopyBatch = 256 * 1024;

// The line and its line feed in one write where the kernel allows.
void copyToOutput(std::string_view line) {
  char feed = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&feed, 1}};
  int count = 2;
  iovec* at = parts;
  while (count > 0) {
    ssize_t n = writev(1, at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard output is not checked
    size_t written = size_t(n);
    // A short write may end inside either part: finished parts are skipped, and the next is
    // shortened by what already went out.
    while (count > 0 && written >= at->iov_len) {
      written -= at->iov_len;
      at++;
      count--;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + written;
      at->iov_len -= written;
    }
  }
}

}  // namespace

ChildOutput::ChildOutput(base::Fd fd) : fd_(std::move(fd)), wake_(eventfd(0, EFD_CLOEXEC)) {}

ChildOutput::~ChildOutput() = default;

void ChildOutput::begin(ChildMessageMatchers matchers) {
  matchers_ = std::move(matchers);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    began_ = true;
  }
  // The captured pointer keeps the object alive until the detached thread ends, so the object must
  // be owned by a `shared_ptr`.
  std::thread([self = shared_from_this()] { self->read(); }).detach();
}

void ChildOutput::handle(std::string_view line) {
  MatchedMessage matched = matchChildMessage(line, matchers_);
  if (!matched.matcher || matched.matcher->copied) {
    // Lines of one read go out together, in one write where possible.
    if (copied_.size() + line.size() > kCopyBatch) flush();
    // Anything gathered was flushed just above, so this direct write cannot overtake earlier
    // lines.
    if (line.size() >= kCopyBatch) {
      copyToOutput(line);
    } else {
      copied_.append(line);
      copied_.push_back('\n');
    }
  }
  if (!matched.matcher) return;
  waitForRoom();
  base::Loop::main().post([self = shared_from_this(), act = matched.matcher->act,
                           payload = std::move(matched.payload)]() mutable {
    // The act counts as pending until it has returned, not just until it is taken from the queue.
    act(std::move(payload));
    self->actDone();
  });
}

void ChildOutput::waitForRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pendingActs_ >= kMaxPendingActs && !stopping_) {
    // Output already taken goes out before the child is held back.
    lock.unlock();
    // Written without the lock, so a slow standard output does not block `actDone` on the main
    // thread.
    flush();
    lock.lock();
    roomChanged_.wait(lock, [this] { return pendingActs_ < kMaxPendingActs || stopping_; });
  }
  pendingActs_++;
}

void ChildOutput::actDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingActs_--;
  roomChanged_.notify_all();
}

void ChildOutput::read() {
  std::vector<char> buffer(65536);
  auto take = [&](size_t n) {
    splitter_.feed(
        std::string_view(buffer.data(), n), [this](std::string_view line) { handle(line); },
        [this](std::string_view piece) {
          // Ordinary lines from the same read came before this piece and must be written first.
          flush();
          base::writeAll(1, piece);  // standard output is not checked
        });
    flush();
  };
  pollfd watched[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    int ready = poll(watched, wake_.valid() ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake-up is tested before ordinary input, and non-blocking reads let the drain end once
    // the pipe is empty instead of waiting for the child.
    if (wake_.valid() && watched[1].revents) {
      // Asked to stop: take what the pipe holds now, then end.
      fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
      for (;;) {
        ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        take(size_t(n));
      }
      break;
    }
    if (watched[0].revents) {
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // the child closed its output (or it failed): stop
      take(size_t(n));
    }
  }
  fd_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  finishedChanged_.notify_all();
}

void ChildOutput::flush() {
  if (copied_.empty()) return;
  base::writeAll(1, copied_);  // standard output is not checked
  copied_.clear();
}

void ChildOutput::drainAndStop(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With no thread started, or one already done, waiting would serve nothing.
  if (!began_ || finished_) return;
  // The main thread waits here, so the acts it would run cannot make room.
  stopping_ = true;
  roomChanged_.notify_all();
  uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
  // Waiting releases the mutex, which the reader needs to set `finished_`. After a timeout the
  // reader may still be running.
  finishedChanged_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished_; });
}

void listen(Child& child) {
  if (!child.output.valid()) return;
  child.reader = std::make_shared<ChildOutput>(std::move(child.output));
}

// ---------------------------------------------------------------- writing

bool tellTheChild(ChildLife& life, const base::Json& message) {
  if (!life.input.valid() || !life.running() || !mayWriteToTheChild(life.state.phase)) return false;
  std::string line = base::compact(message);
  line.push_back('\n');
  return base::writeAll(life.input.get(), line);
}

void tellTheChildTheFront(const Fixed& fixed, ChildLife& life, const std::optional<std::string>& bundleIdentifier) {
  // An absent or empty identifier sends nothing, and a message the writer rule refuses is dropped
  // without a retry.
  if (!fixed.tellsTheChildTheFront || !bundleIdentifier || bundleIdentifier->empty()) return;
  tellTheChild(life, {{"front", *bundleIdentifier}});
}

void tellTheChildTheFront(const Fixed& fixed, ChildLife& life, desktop::Desktop& application) {
  std::optional<std::string> front;
  if (auto app = application.frontApplication(); app && !app->bundleIdentifier.empty()) front = app->bundleIdentifier;
  tellTheChildTheFront(fixed, life, front);
}

}  // namespace launcher
