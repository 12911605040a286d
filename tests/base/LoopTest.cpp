/*
 * Tests the event loop and the sources that hang on it: posted work, timers, signals, descriptors,
 * child processes, process exits and folder changes. Except in the background loop test, the test
 * thread turns the loop itself through turnUntil, so handlers run on that thread and may change
 * local variables without locks. Nothing is delivered between turns, which is why each step
 * arranges an event and then turns the loop until its effect shows.
 */
#include "base/Loop.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"
#include "tests/support/Wait.h"

namespace {


// Turns the loop until `done` holds or `seconds` pass; a timer guarantees a
// wake-up so the wait cannot hang.
bool turnUntil(base::Loop& loop, const std::function<bool()>& done, double seconds = 5) {
  bool late = false;
  base::Timer deadline(loop, seconds, 0, [&] { late = true; });
  while (!done() && !late) loop.runOnce(true);
  // Asks again instead of returning !late, so a condition that came true in the same turn as the
  // deadline still counts.
  return done();
}

TEST(Loop, PostedWorkRunsOnTheLoopThreadInOrder) {
  base::Loop loop;
  std::vector<int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&loop, &seen, t] {
      // The threads finish posting before the loop is turned at all, so posted work has to be kept
      // until then. Each value names its thread and position: 2057 is post 57, counted from 0, of
      // thread 2.
      for (int i = 0; i < 100; i++)
        loop.post([&loop, &seen, t, i] {
          EXPECT_TRUE(loop.onLoopThread());
          seen.push_back(t * 1000 + i);
        });
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(turnUntil(loop, [&] { return seen.size() == 400; }));
  // Threads may interleave in any way, so order is checked only among the values of one thread.
  for (int t = 0; t < 4; t++) {
    int last = -1;
    for (int value : seen)
      if (value / 1000 == t) {
        EXPECT_GT(value, last);
        last = value;
      }
  }
}

TEST(Loop, SignalsTimersAndReadableDescriptors) {
  base::Loop loop;
  int signals = 0;
  // Has to exist before the raise, because SIGUSR1 ends a process by default.
  base::SignalSource source(loop, SIGUSR1, [&] { signals++; });
  raise(SIGUSR1);
  ASSERT_TRUE(turnUntil(loop, [&] { return signals == 1; }));

  int ticks = 0;
  // Declared apart from its creation so that the handler can reach the timer it belongs to.
  std::unique_ptr<base::Timer> timer;
  timer = std::make_unique<base::Timer>(loop, 0.01, 0.01, [&] {
    if (++ticks == 3) timer->cancel();  // cancelling from its own handler
  });
  ASSERT_TRUE(turnUntil(loop, [&] { return ticks == 3; }));
  bool fired = false;
  auto once = base::delay(loop, 0.02, [&] { fired = true; });
  ASSERT_TRUE(turnUntil(loop, [&] { return fired; }));
  // The 0.02 s wait was long enough for further ticks of 0.01 s, so an unchanged count shows that
  // the cancelled timer stayed silent.
  EXPECT_EQ(ticks, 3);

  auto pipe = base::Pipe::make();
  ASSERT_TRUE(pipe);
  std::string got;
  base::ReadableSource readable(loop, pipe->read.get(), [&] {
    char buffer[64];
    // Called only once data is there, so this read does not block the loop.
    ssize_t n = read(pipe->read.get(), buffer, sizeof buffer);
    if (n > 0) got.append(buffer, size_t(n));
  });
  ASSERT_TRUE(base::writeAll(pipe->write.get(), "hello"));
  ASSERT_TRUE(turnUntil(loop, [&] { return got == "hello"; }));
  readable.cancel();
  source.cancel();
}

// A source that stops watching leaves the signal as it found it: the launcher
// ignores its supervision signals before watching them, and one that comes
// while it ends, after its sources are gone, must still do nothing.
TEST(Loop, ACancelledSignalSourceLeavesTheDispositionItFound) {
  struct Case {
    const char* name;
    void (*before)(int);
    int laterSources;  // more sources on the same signal, cancelled before the first
  } cases[] = {{"ignored", SIG_IGN, 0}, {"ignored, two sources", SIG_IGN, 1}, {"default", SIG_DFL, 0},
               {"default, two sources", SIG_DFL, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs inside the child process that EXPECT_EXIT makes, so neither the changed disposition nor
    // the death by signal touches the test program.
    auto run = [&c] {
      signal(SIGHUP, c.before);
      base::Loop loop;
      auto first = std::make_unique<base::SignalSource>(loop, SIGHUP, [] {});
      std::vector<std::unique_ptr<base::SignalSource>> later;
      for (int i = 0; i < c.laterSources; i++)
        later.push_back(std::make_unique<base::SignalSource>(loop, SIGHUP, [] {}));
      // Cancelling the later source must not restore the disposition yet, because the first one
      // still relies on its own.
      later.clear();
      raise(SIGHUP);  // still watched by the first
      first.reset();
      raise(SIGHUP);
      // Reached only if the second raise did nothing, so status 3 stands for a signal that is
      // ignored again. With the default restored, that raise ends the process first.
      std::exit(3);
    };
    if (c.before == SIG_IGN)
      EXPECT_EXIT(run(), testing::ExitedWithCode(3), "");
    else
      EXPECT_EXIT(run(), testing::KilledBySignal(SIGHUP), "");
  }
}

TEST(Loop, ChildProcessWithPipes) {
  base::Loop loop;
  auto input = base::Pipe::make();
  auto output = base::Pipe::make();
  ASSERT_TRUE(input && output);
  base::ChildProcess::Options options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "read x; echo \"got $x $GREETING\"; exit 3"};
  options.environment = {"GREETING=hi", "PATH=/usr/bin:/bin"};
  // Moving the child's ends into the options leaves this process with only the opposite ends. A
  // write end kept here would hold back the end of stream checked at the bottom.
  options.input = base::ChildProcess::Stream::from(std::move(input->read));
  options.output = base::ChildProcess::Stream::from(std::move(output->write));
  base::ChildProcess child(loop, std::move(options));
  int64_t status = -1;
  // The handler reports 0 for a normal exit, so -1 marks that it has not run yet.
  int signal = -1;
  child.onExit([&](int64_t s, int sig) {
    status = s;
    signal = sig;
  });
  std::string error;
  ASSERT_TRUE(child.start(&error)) << error;
  EXPECT_TRUE(child.running());
  EXPECT_GT(child.pid(), 0);
  ASSERT_TRUE(base::writeAll(input->write.get(), "ping\n"));
  input->write.reset();
  ASSERT_TRUE(turnUntil(loop, [&] { return signal >= 0; }));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(signal, 0);
  EXPECT_FALSE(child.running());
  char buffer[64] = {};
  // The output waits in the pipe after the child has ended, so it can be read now in one go. The
  // max below keeps a failed read of -1 from becoming a huge length.
  ssize_t n = read(output->read.get(), buffer, sizeof buffer - 1);
  EXPECT_EQ(std::string(buffer, size_t(std::max<ssize_t>(n, 0))), "got ping hi\n");
  // Every copy of the write end is gone, so the reader sees end of stream.
  EXPECT_EQ(read(output->read.get(), buffer, sizeof buffer), 0);
}

TEST(Loop, ChildProcessEndsBySignalAndReportsStartFailures) {
  base::Loop loop;
  base::ChildProcess::Options options;
  options.program = "/bin/sleep";
  options.arguments = {"30"};
  base::ChildProcess sleeper(loop, std::move(options));
  int signal = -1;
  sleeper.onExit([&](int64_t, int sig) { signal = sig; });
  ASSERT_TRUE(sleeper.start(nullptr));
  EXPECT_TRUE(sleeper.signal(SIGTERM));
  // The signal is only sent above; the exit is reported once the loop turns.
  ASSERT_TRUE(turnUntil(loop, [&] { return signal >= 0; }));
  EXPECT_EQ(signal, SIGTERM);
  EXPECT_FALSE(sleeper.signal(SIGTERM));  // no longer running

  base::ChildProcess::Options missing;
  missing.program = "/nonexistent/program";
  base::ChildProcess never(loop, std::move(missing));
  std::string error;
  // A program that cannot be found is reported by start itself, not later through onExit.
  EXPECT_FALSE(never.start(&error));
  EXPECT_EQ(error, "/nonexistent/program: no such file or directory");
  EXPECT_FALSE(never.running());
}

TEST(Loop, ProcessExitAndFolderWatches) {
  base::Loop loop;
  // A process that is not our child: the shell starts sleep and reports its pid.
  FILE* shell = popen("sleep 0.3 & echo $!", "r");
  ASSERT_TRUE(shell);
  int pid = 0;
  ASSERT_EQ(fscanf(shell, "%d", &pid), 1);
  bool ended = false;
  // waitpid does not work for a process that is not our child, so the watch needs another way to
  // learn of the exit. The 0.3 s of sleep leave time to set it up first.
  base::ProcessExitWatch watch(loop, pid, [&] { ended = true; });
  EXPECT_TRUE(watch.watching());
  ASSERT_TRUE(turnUntil(loop, [&] { return ended; }));
  pclose(shell);

  // Far above the largest pid Linux hands out. The watch stays in scope while the loop turns
  // below, so a false report would reach FAIL.
  base::ProcessExitWatch gone(loop, 999999999, [] { FAIL(); });
  EXPECT_FALSE(gone.watching());

  test_support::TempFolder temp;
  const std::string& folder = temp.path();
  std::vector<std::string> names;
  base::FolderWatch folderWatch(loop, folder, [&](const std::string& name) { names.push_back(name); });
  ASSERT_TRUE(folderWatch.watching());
  std::string file = std::string(folder) + "/request.json";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
  // Searches the names instead of comparing the list, since creating and closing one file may be
  // reported more than once.
  ASSERT_TRUE(turnUntil(loop, [&] {
    return std::find(names.begin(), names.end(), "request.json") != names.end();
  }));
  base::FolderWatch nowhere(loop, std::string(folder) + "/missing", [](const std::string&) {});
  EXPECT_FALSE(nowhere.watching());
}

TEST(Loop, BackgroundLoopRunsPostedWork) {
  std::atomic<bool> ran{false};
  std::thread::id where;
  {
    base::BackgroundLoop background;
    background.loop().post([&] {
      where = std::this_thread::get_id();
      // Set last: once the test thread sees true here, the thread id written before it is visible
      // too.
      ran = true;
    });
    test_support::waitUntil([&] { return ran.load(); }, 5);
  }
  // The result of the wait is not looked at, so a timeout shows up here.
  EXPECT_TRUE(ran);
  EXPECT_NE(where, std::this_thread::get_id());
}

}  // namespace
