// The message stream with the child: one JSON object per line on its
// standard streams.
//
// Child -> launcher: a reader thread per child splits the child's output
// into lines, hands each object to the services' matchers (each service
// registers its own, in a fixed order) and their acts to the main queue, and
// copies everything else, plus a line feed, to the launcher's standard
// output at once. At most `kMaxPendingActs` acts wait on the main queue: a
// child that sends messages faster than the services take them is held back
// by its own pipe, so the launcher's memory stays bounded and a termination
// signal is not queued behind a backlog. A line still unfinished beyond
// `kMaxChildLine` bytes goes to standard output in pieces as it comes, never read as a message. Bytes after the last line feed are
// dropped when the output ends.
//
// Launcher -> child: `tellTheChild` writes one compact object and a line
// feed to the child's standard input, and only while that pipe exists, the
// child runs and no replacement is under way (the writer rule every writer
// follows).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "base/Json.h"
#include "base/Loop.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

constexpr size_t kMaxPendingActs = 64;

// A child's line longer than this is no message (messages are far smaller):
// it is passed on in pieces instead of being held whole.
constexpr size_t kMaxChildLine = 16u << 20;

// Splits bytes into lines at line feeds. A carriage return stays part of its
// line. A line that grows past `maxLine` bytes before its line feed is handed
// out as raw pieces as its bytes come (`onPiece`, the last piece ending with
// the line feed), so a child that never ends its line cannot make the
// launcher hold an unbounded buffer.
class LineSplitter {
 public:
  using Handler = std::function<void(std::string_view bytes)>;
  explicit LineSplitter(size_t maxLine = kMaxChildLine) : maxLine_(maxLine) {}
  void feed(std::string_view bytes, const Handler& onLine, const Handler& onPiece);
  size_t pending() const { return buffer_.size() - start_; }

 private:
  size_t maxLine_;
  std::string buffer_;
  size_t start_ = 0;       // first byte not yet handed out
  size_t scanned_ = 0;     // bytes before this hold no line feed
  bool overlong_ = false;  // the current line went out in pieces already
};

// One kind of message from the child, as the service that takes it sees
// it. The stream knows no message's shape: it parses each line once and
// hands the object to the matchers in their order; the first whose `match`
// gives a payload takes the message.
struct ChildMessageMatcher {
  std::string name;
  // On the reader thread: the payload for `act`, or nothing when the
  // message is not this kind. It may read the message and values fixed
  // before the child started, nothing else.
  std::function<std::optional<base::Json>(const base::Json& message)> match;
  // On the main queue, in the order the messages came.
  std::function<void(base::Json payload)> act;
  // The line reaches standard output as well.
  bool copied = false;
};
using ChildMessageMatchers = std::vector<ChildMessageMatcher>;

// The matcher that takes `line`, with its payload; no matcher for ordinary
// output (not a JSON object, or an object no matcher takes).
struct MatchedMessage {
  const ChildMessageMatcher* matcher = nullptr;
  base::Json payload;
};
MatchedMessage matchChildMessage(std::string_view line, const ChildMessageMatchers& matchers);

// The reading state of one child's output pipe.
class ChildOutput : public std::enable_shared_from_this<ChildOutput> {
 public:
  explicit ChildOutput(base::Fd fd);
  ~ChildOutput();
  // Starts the reader thread with the matchers in effect for this child.
  void begin(ChildMessageMatchers matchers);
  // Reads whatever the pipe holds right now, then stops; waits at most
  // `seconds` for that. Used when the launcher ends so that everything the
  // child wrote before it ended reaches standard output.
  void drainAndStop(double seconds);

 private:
  void read();
  void handle(std::string_view line);
  void flush();
  // Waits until an act may be added to the main queue, and counts it.
  void waitForRoom();
  void actDone();

  base::Fd fd_;
  base::Fd wake_;
  ChildMessageMatchers matchers_;
  LineSplitter splitter_;
  std::string copied_;  // ordinary output of the current read, not yet written
  std::mutex mutex_;
  std::condition_variable finishedChanged_;
  std::condition_variable roomChanged_;
  size_t pendingActs_ = 0;
  bool stopping_ = false;  // the last drain: no more waiting for room
  bool began_ = false;
  bool finished_ = false;
};

// Starts reading the child's output when it is a pipe (a piped
// application); the reader thread begins when the child starts.
void listen(Child& child);

// The writer rule and the write; false when the message was not written.
bool tellTheChild(ChildLife& life, const base::Json& message);
// {"front": identifier}, only when `tellsTheChildTheFront` and an identifier
// is given.
void tellTheChildTheFront(const Fixed& fixed, ChildLife& life, const std::optional<std::string>& bundleIdentifier);
// The same with the front application's identifier.
void tellTheChildTheFront(const Fixed& fixed, ChildLife& life, desktop::Desktop& application);

}  // namespace launcher
