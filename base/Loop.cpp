/*
 * Wraps libuv in owning C++ objects: a loop that takes work from other threads, sources that call
 * a handler on that loop, and descriptors, pipes and child processes. Posted work goes through a
 * locked queue and an async wake-up; apart from that, calls belong on the loop's own thread, as
 * libuv handles are not thread-safe. Each source keeps its handle and handler in a heap state,
 * which is freed only in libuv's close callback, so cancelling needs a further turn of the loop to
 * finish. Sources must therefore be gone before their loop.
 */
#include "base/Loop.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

#include <uv.h>

#include "base/Processes.h"

namespace base {

// ---------------------------------------------------------------- Loop

struct Loop::Async {
  // On the heap apart from the Loop because libuv uses the handle until its close callback runs,
  // which is where it is freed.
  uv_async_t handle;
  Loop* owner;
};

// The async handle stays active for the loop's whole life, so run() does not return merely because
// there is nothing else to watch; it takes stop().
Loop::Loop() : loop_(new uv_loop_t), async_(new Async) {
  uv_loop_init(loop_);
  async_->owner = this;
  async_->handle.data = async_;
  uv_async_init(loop_, &async_->handle, [](uv_async_t* handle) {
    static_cast<Async*>(handle->data)->owner->drain();
  });
  thread_ = std::this_thread::get_id();
}

Loop::~Loop() {
  // Closing the async handle first removes what keeps the loop alive; otherwise the run below
  // would never return.
  uv_close(reinterpret_cast<uv_handle_t*>(&async_->handle),
           [](uv_handle_t* handle) { delete static_cast<Async*>(handle->data); });
  // Let pending close callbacks run. Sources must be gone by now: a loop is
  // destroyed only after everything created on it.
  uv_run(loop_, UV_RUN_DEFAULT);
  uv_loop_close(loop_);
  delete loop_;
}

Loop& Loop::main() {
  // Never deleted, so objects destroyed during program exit can still use it.
  static Loop* loop = new Loop;
  return *loop;
}

void Loop::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(work));
  }
  // The one libuv call here that may come from another thread. Several sends can merge into one
  // wake-up, which is why drain() takes the whole queue and not a single item.
  uv_async_send(&async_->handle);
}

void Loop::drain() {
  // Work posted while draining waits for the next wake-up, so one turn of the
  // loop cannot be held forever by work that re-posts itself.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping under the lock and running outside it lets work call post() without deadlocking on
    // the mutex. The batch runs in posting order.
    batch.swap(queue_);
  }
  for (auto& work : batch) work();
}

void Loop::run() {
  // Recorded anew at each run, because a loop may be built on one thread and run on another, as
  // BackgroundLoop does.
  thread_ = std::this_thread::get_id();
  uv_run(loop_, UV_RUN_DEFAULT);
}

void Loop::runOnce(bool wait) {
  thread_ = std::this_thread::get_id();
  // With `wait`, this blocks until there is something to handle; without it, only what is ready
  // now is handled.
  uv_run(loop_, wait ? UV_RUN_ONCE : UV_RUN_NOWAIT);
}

void Loop::stop() {
  // Posted because uv_stop neither wakes a sleeping loop nor may be called from another thread.
  // Work queued earlier still runs first.
  post([this] { uv_stop(loop_); });
}

bool Loop::onLoopThread() const { return thread_.load() == std::this_thread::get_id(); }

// ---------------------------------------------------------------- BackgroundLoop

BackgroundLoop::BackgroundLoop() : loop_(std::make_unique<Loop>()) {
  // Started only after loop_ exists, since the new thread uses it at once.
  thread_ = std::thread([this] { loop_->run(); });
}

BackgroundLoop::~BackgroundLoop() {
  loop_->stop();
  // The loop must have returned before its memory goes, and destroying a std::thread that was not
  // joined ends the program.
  thread_.join();
}

// ---------------------------------------------------------------- Sources

struct Source::State {
  // The libuv handle types begin with the same fields as uv_handle_t, so cancel() can close
  // whichever one is in use through `handle`.
  union {
    uv_handle_t handle;
    uv_signal_t signal;
    uv_poll_t poll;
    uv_timer_t timer;
    uv_fs_event_t fsEvent;
    uv_prepare_t prepare;
  };
  // A source sets just one of these three, the one its libuv callback calls.
  std::function<void()> handler;
  std::function<void(bool, bool)> pollHandler;
  std::function<void(const std::string&)> namedHandler;
  int fd = -1;       // owned (the pidfd of a process watch)
  int signum = 0;    // the signal a started signal source watches
  // True once libuv knows the handle. From then on the state may be freed only through uv_close;
  // before that, cancel() deletes it directly.
  bool initialised = false;

  static State* of(void* handle) { return static_cast<State*>(static_cast<uv_handle_t*>(handle)->data); }
};

namespace {

// libuv gives a signal back its default action when the last watcher of it
// stops, whatever the disposition was before. A signal ignored before it was
// watched must stay ignored afterwards (a late hang-up or termination while
// the launcher ends would otherwise kill it), so the disposition found by a
// signal's first source is put back when its last one stops. libuv leaves the
// default action in place for the few instructions between the two.
struct SignalWatchers {
  // Signal dispositions belong to the whole process, so sources on loops of different threads
  // share these tables and this lock.
  std::mutex lock;
  int count[NSIG] = {};
  struct sigaction before[NSIG] = {};
};

SignalWatchers& signalWatchers() {
  static SignalWatchers* watchers = new SignalWatchers;
  return *watchers;
}

}  // namespace

Source::~Source() { cancel(); }

// Clearing state_ first makes a second call do nothing. As the state outlives this call until the
// close callback, a handler may cancel its own source while it is running.
void Source::cancel() {
  State* state = state_;
  if (!state) return;
  state_ = nullptr;
  if (!state->initialised) {
    if (state->fd >= 0) close(state->fd);
    delete state;
    return;
  }
  if (state->signum > 0) {
    SignalWatchers& watchers = signalWatchers();
    std::lock_guard<std::mutex> lock(watchers.lock);
    const int signum = state->signum;
    uv_close(&state->handle, [](uv_handle_t* handle) { delete State::of(handle); });  // stops at once
    // Must follow uv_close, which stops the watcher and may reset the signal to its default;
    // restoring first would be undone by that.
    if (--watchers.count[signum] == 0) sigaction(signum, &watchers.before[signum], nullptr);
    return;
  }
  uv_close(&state->handle, [](uv_handle_t* handle) {
    State* state = State::of(handle);
    // The descriptor is closed only after libuv has let go of the poll handle, so its number
    // cannot be reused while still being watched.
    if (state->fd >= 0) close(state->fd);
    delete state;
  });
}

SignalSource::SignalSource(Loop& loop, int signal, std::function<void()> handler) {
  state_ = new State;
  state_->handler = std::move(handler);
  uv_signal_init(loop.uv(), &state_->signal);
  state_->handle.data = state_;
  state_->initialised = true;
  SignalWatchers& watchers = signalWatchers();
  std::lock_guard<std::mutex> lock(watchers.lock);
  if (signal <= 0 || signal >= NSIG) return;  // handler never runs
  // Read before uv_signal_start installs libuv's own handler. With two sources on one signal the
  // count goes 0, 1, 2 and only the first saves; cancelling goes 2, 1, 0 and only the last
  // restores.
  if (watchers.count[signal] == 0) sigaction(signal, nullptr, &watchers.before[signal]);
  if (uv_signal_start(
          &state_->signal, [](uv_signal_t* handle, int) { State::of(handle)->handler(); }, signal) != 0)
    return;
  // Counted only after a successful start. On failure signum stays 0, so cancel() closes the
  // handle without touching the count or the disposition.
  watchers.count[signal]++;
  state_->signum = signal;
}

ReadableSource::ReadableSource(Loop& loop, int fd, std::function<void()> handler) {
  state_ = new State;
  state_->handler = std::move(handler);
  if (uv_poll_init(loop.uv(), &state_->poll, fd) != 0) return;  // handler never runs
  state_->handle.data = state_;
  state_->initialised = true;
  // A hang-up or error also calls the handler, which must find out by reading. The descriptor
  // stays the caller's: state_->fd is not set, so cancel() leaves it open.
  uv_poll_start(&state_->poll, UV_READABLE | UV_DISCONNECT,
                [](uv_poll_t* handle, int, int) { State::of(handle)->handler(); });
}

PollSource::PollSource(Loop& loop, int fd, std::function<void(bool readable, bool writable)> handler) {
  state_ = new State;
  state_->pollHandler = std::move(handler);
  if (uv_poll_init(loop.uv(), &state_->poll, fd) != 0) return;  // handler never runs
  state_->handle.data = state_;
  state_->initialised = true;
  wantWritable(false);
}

void PollSource::wantWritable(bool writable) {
  if (!state_ || !state_->initialised) return;
  // The activity test lets the constructor's first call through even when the flag already
  // matches; otherwise polling might never start.
  if (writable == writable_ && uv_is_active(&state_->handle)) return;
  writable_ = writable;
  int events = UV_READABLE | UV_DISCONNECT | (writable ? UV_WRITABLE : 0);
  // Starting an active poll handle again replaces its event mask, so no stop is needed in between.
  uv_poll_start(&state_->poll, events, [](uv_poll_t* handle, int status, int events) {
    // An error status (the descriptor went bad) reads as readable, so that
    // the owner reads, sees the failure and cancels.
    bool readable = status < 0 || (events & (UV_READABLE | UV_DISCONNECT));
    State::of(handle)->pollHandler(readable, status >= 0 && (events & UV_WRITABLE));
  });
}

BeforeWaitSource::BeforeWaitSource(Loop& loop, std::function<void()> handler) {
  state_ = new State;
  state_->handler = std::move(handler);
  uv_prepare_init(loop.uv(), &state_->prepare);
  state_->handle.data = state_;
  state_->initialised = true;
  // A prepare handle runs once per turn, just before the loop waits for events, whether or not
  // anything happened. It does not wake a waiting loop by itself.
  uv_prepare_start(&state_->prepare, [](uv_prepare_t* handle) { State::of(handle)->handler(); });
}

Timer::Timer(Loop& loop, double firstSeconds, double repeatSeconds, std::function<void()> handler) {
  state_ = new State;
  state_->handler = std::move(handler);
  uv_timer_init(loop.uv(), &state_->timer);
  state_->handle.data = state_;
  state_->initialised = true;
  auto ms = [](double seconds) { return uint64_t(std::llround(std::max(0.0, seconds) * 1000)); };
  // A repeat of 0 means one shot to libuv, so a tiny interval is raised to 1 ms: 0.0004 s rounds
  // to 0 and would otherwise fire just once.
  uint64_t repeat = repeatSeconds > 0 ? std::max<uint64_t>(1, ms(repeatSeconds)) : 0;
  uv_timer_start(
      &state_->timer, [](uv_timer_t* handle) { State::of(handle)->handler(); }, ms(firstSeconds), repeat);
}

std::unique_ptr<Timer> delay(Loop& loop, double seconds, std::function<void()> handler) {
  // The caller must keep the returned timer; destroying it before it fires cancels the call.
  return std::make_unique<Timer>(loop, seconds, 0, std::move(handler));
}

ProcessExitWatch::ProcessExitWatch(Loop& loop, pid_t pid, std::function<void()> handler) {
  state_ = new State;
  state_->handler = std::move(handler);
  // A pidfd becomes readable when the process ends, works for processes that are not children, and
  // keeps meaning the same process even if its number is reused.
  int fd = pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (fd >= 0) {
    state_->fd = fd;
    uv_poll_init(loop.uv(), &state_->poll, fd);
    state_->handle.data = state_;
    state_->initialised = true;
    uv_poll_start(&state_->poll, UV_READABLE, [](uv_poll_t* handle, int, int) {
      State* state = State::of(handle);
      // The pidfd stays readable after the exit, so without this the handler would run again on
      // every turn.
      uv_poll_stop(handle);  // once
      state->handler();
    });
    watching_ = true;
    return;
  }
  // Nothing to watch: watching_ is not set, the handler never runs, and the state is still
  // uninitialised, so cancel() simply deletes it.
  if (errno == ESRCH || pid <= 0 || !processExists(pid)) return;
  // Kernels without pidfd: probe a few times a second instead.
  auto reported = std::make_shared<bool>(false);
  // The capture moves the caller's handler out before the assignment overwrites it. The timer goes
  // on ticking after the exit, and `reported` keeps the report to one.
  state_->handler = [pid, reported, report = std::move(state_->handler)] {
    if (*reported || processExists(pid)) return;
    *reported = true;
    report();
  };
  uv_timer_init(loop.uv(), &state_->timer);
  state_->handle.data = state_;
  state_->initialised = true;
  // An exit is noticed up to about 200 ms late on this path.
  uv_timer_start(&state_->timer, [](uv_timer_t* handle) { State::of(handle)->handler(); }, 200, 200);
  watching_ = true;
}

FolderWatch::FolderWatch(Loop& loop, const std::string& folder,
                         std::function<void(const std::string& name)> handler) {
  state_ = new State;
  state_->namedHandler = std::move(handler);
  uv_fs_event_init(loop.uv(), &state_->fsEvent);
  state_->handle.data = state_;
  state_->initialised = true;
  int result = uv_fs_event_start(
      &state_->fsEvent,
      [](uv_fs_event_t* handle, const char* name, int, int status) {
        if (status < 0) return;
        // The system may give no name for a change; the handler then gets an empty string and has
        // to look at the folder itself.
        State::of(handle)->namedHandler(name ? name : "");
      },
      folder.c_str(), 0);
  // A failed start, for instance on a missing folder, shows only here. The handle is initialised
  // all the same, so cancel() closes it through libuv.
  watching_ = result == 0;
}

// ---------------------------------------------------------------- Fd, Pipe

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, moving an Fd onto itself would close its descriptor and leave it empty.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Ownership passes to the caller, who must close the result; this object is left empty.
int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::optional<Pipe> Pipe::make(std::string* error) {
  int ends[2];
  // Setting close-on-exec in the same call leaves no moment in which a child started by another
  // thread could inherit the ends.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    return std::nullopt;
  }
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// ---------------------------------------------------------------- ChildProcess

struct ChildProcess::Handle {
  // Separate from the ChildProcess because libuv needs it until the child has ended and the handle
  // has closed, which can be after the owner is gone.
  uv_process_t process;
  ChildProcess* owner;
};

ChildProcess::ChildProcess(Loop& loop, Options options) : loop_(loop), options_(std::move(options)) {}

ChildProcess::~ChildProcess() {
  // A child that still runs keeps its handle until it ends; the exit is then
  // no longer reported to anyone.
  if (handle_) handle_->owner = nullptr;
}

void ChildProcess::onExit(ExitHandler handler) { onExit_ = std::move(handler); }

bool ChildProcess::start(std::string* error) {
  if (started_) {
    if (error) *error = "the process was already started";
    return false;
  }
  // Set before anything can fail, so an object gets one attempt: the descriptors it was given are
  // closed whether or not the spawn succeeds.
  started_ = true;

  // Opened at most once and shared by the streams that ask for it; it has to stay open until
  // uv_spawn returns.
  Fd null;
  auto container = [&](Stream& stream, uv_stdio_container_t& out) -> bool {
    out.flags = UV_INHERIT_FD;
    switch (stream.kind_) {
      case Stream::Kind::inherit:
        out.data.fd = stream.inherited_;
        return true;
      case Stream::Kind::given:
        out.data.fd = stream.fd_.get();
        return true;
      case Stream::Kind::null:
        if (!null.valid()) null = Fd(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null.valid()) {
          if (error) *error = std::string("/dev/null: ") + strerror(errno);
          return false;
        }
        out.data.fd = null.get();
        return true;
    }
    return false;
  };
  uv_stdio_container_t stdio[3];
  bool ready = container(options_.input, stdio[0]) && container(options_.output, stdio[1]) &&
               container(options_.error, stdio[2]);
  // The parent's copies must go once the child has its own. If it kept the write end of a pipe,
  // the reader would not see end of file when the child exits.
  auto closeHandedOver = [&] {
    options_.input.fd_.reset();
    options_.output.fd_.reset();
    options_.error.fd_.reset();
  };
  if (!ready) {
    closeHandedOver();
    return false;
  }

  // The pointers borrow the strings in options_, and both arrays end in a null as exec requires.
  // The program comes first, as argv[0].
  std::vector<char*> argv;
  argv.push_back(options_.program.data());
  for (auto& argument : options_.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : options_.environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  uv_process_options_t uvOptions{};
  uvOptions.file = options_.program.c_str();
  uvOptions.args = argv.data();
  // Replaces the parent's environment completely: with no entries, the child starts with an empty
  // one.
  uvOptions.env = envp.data();
  uvOptions.stdio_count = 3;
  uvOptions.stdio = stdio;
  uvOptions.flags = options_.detached ? UV_PROCESS_DETACHED : 0;
  uvOptions.exit_cb = [](uv_process_t* process, int64_t status, int signal) {
    Handle* handle = static_cast<Handle*>(process->data);
    ChildProcess* owner = handle->owner;
    uv_close(reinterpret_cast<uv_handle_t*>(process),
             [](uv_handle_t* closed) { delete static_cast<Handle*>(closed->data); });
    if (!owner) return;
    owner->handle_ = nullptr;
    // Cleared before the exit handler is called, so signal() from inside it refuses instead of
    // reaching a process id that may have been reused.
    owner->running_ = false;
    // For a child ended by a signal, the status is given as 0 and the signal number tells the
    // outcome.
    if (owner->onExit_) owner->onExit_(signal ? 0 : status, signal);
  };

  Handle* handle = new Handle{{}, this};
  handle->process.data = handle;
  int result = uv_spawn(loop_.uv(), &handle->process, &uvOptions);
  closeHandedOver();
  if (result != 0) {
    // uv_spawn leaves a handle that must still be closed.
    uv_close(reinterpret_cast<uv_handle_t*>(&handle->process),
             [](uv_handle_t* closed) { delete static_cast<Handle*>(closed->data); });
    if (error) *error = options_.program + ": " + uv_strerror(result);
    return false;
  }
  // Set only on success, so the destructor never touches a failed handle that is waiting to be
  // closed. pid_ is stored before running_, so a signal() that sees running_ true also sees the
  // id.
  handle_ = handle;
  pid_ = handle->process.pid;
  running_ = true;
  return true;
}

bool ChildProcess::signal(int signal) const {
  if (!running_.load()) return false;
  pid_t pid = pid_.load();
  // The test for a positive id matters because kill() with 0 or a negative number addresses
  // process groups instead of one process.
  return pid > 0 && kill(pid, signal) == 0;
}

}  // namespace base
