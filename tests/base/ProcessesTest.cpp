/*
 * Exercises process inspection first on fixed text and tables, where each result can be worked out
 * by hand, then on the running system. The live part queries the test process itself and a forked
 * shell with two sleeping children. A pipe orders the steps: the tree is read only once the shell
 * has reported, and the shell is reaped before it is expected to be gone.
 */
#include "base/Processes.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(Processes, ParsesStatAndStatusRecords) {
  struct Row {
    const char* stat;
    std::optional<pid_t> parent;
  } rows[] = {
      {"123 (bun) S 45 123 123 0 -1", 45},
      {"123 (a) b) (c) R 7 1 1", 7},  // a command name with parentheses and spaces
      {"123 (x) S", std::nullopt},
      {"123 x S 45", std::nullopt},
      {"123 (x) S -4 1", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(base::parentFromStat(row.stat), row.parent) << row.stat;

  // Bit n-1 stands for signal n, so 0x4602 (bits 1, 9, 10, 14) means signals 2, 10, 11 and 15. Bit
  // 32 needs a mask wider than 32 bits.
  EXPECT_EQ(base::caughtFromStatus("Name:\tx\nSigIgn:\t0000000000001000\nSigCgt:\t0000000100004602\n"),
            0x100004602u);
  EXPECT_FALSE(base::caughtFromStatus("Name:\tx\n"));
  EXPECT_FALSE(base::caughtFromStatus("SigCgt:\t00zz\n"));
}

TEST(Processes, DescendantsWalkDepthFirstInTableOrder) {
  // 10 -> 11, 12; 11 -> 13; 12 -> 14; 14 -> 15; 20 is unrelated.
  std::vector<base::ProcessEntry> table = {
      {10, 1}, {11, 10}, {12, 10}, {13, 11}, {14, 12}, {15, 14}, {20, 1}, {0, 10},
  };
  // The stack pops the last pushed child first: 12's line is walked before 11's.
  EXPECT_EQ(base::descendantsIn(table, 10), (std::vector<pid_t>{11, 12, 14, 15, 13}));
  EXPECT_EQ(base::descendantsIn(table, 15), std::vector<pid_t>{});
  // A table with a loop (pids reused while reading) still ends.
  EXPECT_EQ(base::descendantsIn({{30, 31}, {31, 30}}, 30), std::vector<pid_t>{31});
}

TEST(Processes, LiveQueries) {
  EXPECT_EQ(base::parentPid(getpid()), getppid());
  char self[4097];
  ssize_t n = readlink("/proc/self/exe", self, 4096);
  ASSERT_GT(n, 0);
  EXPECT_EQ(base::executablePath(getpid()), std::string(self, size_t(n)));
  EXPECT_FALSE(base::executablePath(-3));

  signal(SIGUSR2, [](int) {});
  signal(SIGURG, SIG_DFL);
  EXPECT_TRUE(base::catches(SIGUSR2, getpid()));
  EXPECT_FALSE(base::catches(SIGURG, getpid()));
  EXPECT_FALSE(base::catches(0, getpid()));

  // A shell with two children of its own.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t shell = fork();
  if (shell == 0) {
    dup2(ready[1], 1);
    execl("/bin/sh", "sh", "-c", "sleep 30 & sleep 30 & echo up; wait", nullptr);
    _exit(127);
  }
  // With the parent's write end closed, a failed exec makes the read return 0 instead of blocking.
  // "up" is echoed after both sleeps start, so reading it means they exist.
  close(ready[1]);
  char line[8] = {};
  ASSERT_GT(read(ready[0], line, sizeof line), 0);
  close(ready[0]);
  auto below = base::descendants(getpid());
  EXPECT_NE(std::find(below.begin(), below.end(), shell), below.end());
  auto belowShell = base::descendants(shell);
  EXPECT_EQ(belowShell.size(), 2u);
  for (pid_t pid : belowShell) {
    EXPECT_EQ(base::parentPid(pid), shell);
    EXPECT_TRUE(base::processExists(pid));
    kill(pid, SIGKILL);
  }
  // Killing the sleeps ends the shell's wait. Reaping it then removes its process entry, which a
  // zombie would keep.
  waitpid(shell, nullptr, 0);
  EXPECT_FALSE(base::processExists(shell));
  EXPECT_FALSE(base::parentPid(shell));
  EXPECT_FALSE(base::caughtSignals(shell));
}

}  // namespace
