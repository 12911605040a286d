// The event loop (libuv) and the sources that feed it.
//
// A program runs one `Loop` on its main thread: the main queue. Every state
// change happens there; other threads only read values fixed at start-up and
// `post` work to it. The sources below deliver their events on the loop they
// were created on.
//
// Rules for every source type:
//   - create, cancel and destroy it on its loop's thread;
//   - destroying a source cancels it; `cancel()` may be called from inside its
//     own handler, and twice;
//   - handlers never run after `cancel()` returned.
//
//   Loop             post() from any thread, run(), stop()
//   BackgroundLoop   a Loop on its own thread (a background queue)
//   SignalSource     a process signal, seen only through the source
//   ReadableSource   a file descriptor that became readable (or hung up)
//   PollSource       the same, and writable while asked for
//   BeforeWaitSource each turn of the loop, just before it waits
//   Timer            repeating timer or one-shot delay
//   ProcessExitWatch the end of any process (pidfd_open + poll)
//   FolderWatch      changes inside a folder (inotify)
//   ChildProcess     a child process with chosen standard streams and an exit
//                    handler (built first, started later)
//   Fd, Pipe         owned file descriptors and close-on-exec pipes
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "base/Files.h"  // writeAll

struct uv_loop_s;

namespace base {

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop of the main thread (created on first use, never destroyed).
  static Loop& main();

  // Queues `work` to run on the loop's thread, after work posted before it.
  // Safe from any thread, including from inside posted work.
  void post(std::function<void()> work);
  // Runs the loop on the calling thread until stop().
  void run();
  // Makes run() return after the current turn. Safe from any thread.
  void stop();
  // Runs one turn without blocking: for tests that drive a loop by hand.
  void runOnce(bool wait);
  bool onLoopThread() const;

  uv_loop_s* uv() { return loop_; }

 private:
  struct Async;
  void drain();

  uv_loop_s* loop_;
  Async* async_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::atomic<std::thread::id> thread_;
};

// A Loop running on a thread of its own; post() to it from anywhere. Sources
// for it must be created from work posted to it.
class BackgroundLoop {
 public:
  BackgroundLoop();
  ~BackgroundLoop();  // stops the loop and joins the thread
  Loop& loop() { return *loop_; }

 private:
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

// Common base of the handle wrappers.
class Source {
 public:
  virtual ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  void cancel();
  bool cancelled() const { return state_ == nullptr; }

 protected:
  struct State;
  Source() = default;
  State* state_ = nullptr;
};

// Delivers `signal` on the loop, however often it arrives (bursts may merge).
// The process no longer gets the signal's default action while the source
// exists; set the disposition to ignore first where a signal must never be
// seen any other way.
class SignalSource : public Source {
 public:
  SignalSource(Loop& loop, int signal, std::function<void()> handler);
};

// Calls `handler` whenever `fd` is readable, at end of stream, or on error.
// The handler must read (or cancel), or it is called again at once.
class ReadableSource : public Source {
 public:
  ReadableSource(Loop& loop, int fd, std::function<void()> handler);
};

// Calls `handler(readable, writable)` when `fd` is readable (at end of
// stream and on error too) or, while `wantWritable(true)` holds, writable:
// for connections that queue what they cannot write at once.
class PollSource : public Source {
 public:
  PollSource(Loop& loop, int fd, std::function<void(bool readable, bool writable)> handler);
  void wantWritable(bool writable);

 private:
  bool writable_ = false;
};

// Calls `handler` on every turn of the loop just before it waits for events.
// A connection library that buffers (requests not yet flushed, events read
// while it waited for a reply) is flushed and looked at here, since its
// descriptor alone would not wake the loop for what it already holds.
class BeforeWaitSource : public Source {
 public:
  BeforeWaitSource(Loop& loop, std::function<void()> handler);
};

// A timer: first fires after `firstSeconds`, then every `repeatSeconds`
// (0: only once). No leeway beyond the loop's millisecond resolution.
class Timer : public Source {
 public:
  Timer(Loop& loop, double firstSeconds, double repeatSeconds, std::function<void()> handler);
};
// A one-shot delay.
std::unique_ptr<Timer> delay(Loop& loop, double seconds, std::function<void()> handler);

// Calls `handler` once when process `pid` (any process, not only a child)
// has ended. `watching()` is false when the process did not exist when the
// watch was made; the handler is then never called, so probe the process
// yourself right after creating the watch.
class ProcessExitWatch : public Source {
 public:
  ProcessExitWatch(Loop& loop, pid_t pid, std::function<void()> handler);
  bool watching() const { return watching_; }

 private:
  bool watching_ = false;
};

// Calls `handler(name)` for each change inside `folder` (name of the entry,
// or "" when unknown). `watching()` is false when the folder cannot be
// watched (missing, unreadable).
class FolderWatch : public Source {
 public:
  FolderWatch(Loop& loop, const std::string& folder, std::function<void(const std::string& name)> handler);
  bool watching() const { return watching_; }

 private:
  bool watching_ = false;
};

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// A pipe with both ends close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
  static std::optional<Pipe> make(std::string* error = nullptr);
};

// A child process, built first and started later. Its standard streams are
// each either the parent's own, the null device, or a descriptor handed over
// (the child's end of a pipe); handed-over descriptors are closed in the
// parent once the child started or failed to. The child begins with every
// signal at its default action and none blocked.
class ChildProcess {
 public:
  class Stream {
   public:
    static Stream inherit(int fd) { return Stream(Kind::inherit, Fd(), fd); }
    static Stream null() { return Stream(Kind::null, Fd(), -1); }
    static Stream from(Fd fd) { return Stream(Kind::given, std::move(fd), -1); }

   private:
    friend class ChildProcess;
    enum class Kind { inherit, null, given };
    Stream(Kind kind, Fd fd, int inherited) : kind_(kind), fd_(std::move(fd)), inherited_(inherited) {}
    Kind kind_;
    Fd fd_;
    int inherited_;
  };

  struct Options {
    std::string program;
    std::vector<std::string> arguments;    // after argument 0, which is `program`
    std::vector<std::string> environment;  // "NAME=value" entries
    Stream input = Stream::null();
    Stream output = Stream::inherit(1);
    Stream error = Stream::inherit(2);
    bool detached = false;  // own session, not ended with the parent's group
  };

  // `status` is the exit status, or 0 when `signal` (non-zero) ended it.
  using ExitHandler = std::function<void(int64_t status, int signal)>;

  ChildProcess(Loop& loop, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Installs the handler called on the loop when the child ends.
  void onExit(ExitHandler handler);
  // Starts the child once. On failure `error` gets a description.
  bool start(std::string* error);

  // Readable from any thread.
  bool running() const { return running_.load(); }
  pid_t pid() const { return pid_.load(); }
  // Sends `signal` if the child is running; false otherwise or on failure.
  bool signal(int signal) const;

 private:
  struct Handle;
  Loop& loop_;
  Options options_;
  ExitHandler onExit_;
  Handle* handle_ = nullptr;
  bool started_ = false;
  std::atomic<bool> running_{false};
  std::atomic<pid_t> pid_{0};
};

}  // namespace base
