// The message stream with the child: one JSON object per line on its
// standard streams.
//
// Child -> launcher: a reader thread per child splits the child's output
// into lines, routes each object through the rows of `childMessages`
// (Extensions.h) to the main queue, and copies everything else, plus a line
// feed, to the launcher's standard output at once. Bytes after the last line
// feed are dropped when the output ends.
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

#include "base/Json.h"
#include "base/Loop.h"
#include "launcher/core/Extensions.h"

namespace launcher {

struct Child;

// Splits bytes into lines at line feeds. A carriage return stays part of its
// line. There is no limit on the length of a line.
class LineSplitter {
 public:
  void feed(std::string_view bytes, const std::function<void(std::string_view line)>& onLine);
  size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;    // first byte not yet part of a handed-out line
  size_t scanned_ = 0;  // bytes before this hold no line feed
};

// Which row of the message table consumes a message.
enum class Route { panel, hotKeys, watchApps, menu, popUp, badge, focusReplies, linkReply, output };

// What the reader hands to the main queue for one message.
struct Routed {
  Route route = Route::output;
  base::Json payload;  // panel object, hot-key rows, menu rows or the badge
  std::string url;     // linkReply
  std::optional<std::string> focus;
  std::optional<int32_t> panel;
};

// The rows in effect for a child: the process-wide flags and the handlers
// registered, frozen when the child starts.
struct RouteTable {
  bool panel = false, hotKeys = false, watchApps = false, menu = false, popUp = false, focusReplies = false;
  std::function<std::optional<base::Json>(const base::Json&)> badgeOf;  // empty: row 6 off
};
RouteTable currentRouteTable();

// Routes one line. Pure apart from calling `table.badgeOf`.
Routed routeOf(std::string_view line, const RouteTable& table);

// The reading state of one child's output pipe.
class ChildOutput : public std::enable_shared_from_this<ChildOutput> {
 public:
  explicit ChildOutput(base::Fd fd);
  ~ChildOutput();
  // Starts the reader thread with the rows in effect.
  void begin(RouteTable table);
  // Reads whatever the pipe holds right now, then stops; waits at most
  // `seconds` for that. Used when the launcher ends so that everything the
  // child wrote before it ended reaches standard output.
  void drainAndStop(double seconds);

 private:
  void read();
  void handle(std::string_view line);
  void flush();

  base::Fd fd_;
  base::Fd wake_;
  RouteTable table_;
  LineSplitter splitter_;
  std::string copied_;  // ordinary output of the current read, not yet written
  std::mutex mutex_;
  std::condition_variable finishedChanged_;
  bool began_ = false;
  bool finished_ = false;
};

// Starts reading the child's output when it is a pipe (a piped
// application); the reader thread begins when the child starts.
void listen(Child& child);

// The writer rule and the write; false when the message was not written.
bool tellTheChild(const base::Json& message);
// {"front": identifier}, only when `tellsTheChildTheFront` and an identifier
// is given (the front application's when called without argument).
void tellTheChildTheFront(const std::optional<std::string>& bundleIdentifier);
void tellTheChildTheFront();

}  // namespace launcher
