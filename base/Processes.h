// Queries about processes, answered from /proc. Every query that fails (no
// such process, no permission, an unreadable record) gives an absent value,
// an empty list or false; nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace base {

// One row of the process table.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
};

// The parent of `pid`, from /proc/<pid>/stat.
std::optional<pid_t> parentPid(pid_t pid);

// Every process with a pid above 0, in /proc order (ascending pids).
std::vector<ProcessEntry> processTable();

// All processes below `root` in `table` (not `root` itself): depth first from
// `root` with a stack, each child appended when first met, children in table
// order. Pure, so it can be tested on a made-up table.
std::vector<pid_t> descendantsIn(const std::vector<ProcessEntry>& table, pid_t root);
// The same over the live process table.
std::vector<pid_t> descendants(pid_t root);

// The set of signals `pid` has installed a handler for (SigCgt in
// /proc/<pid>/status): bit n-1 stands for signal n.
std::optional<uint64_t> caughtSignals(pid_t pid);
// Whether `pid` has a handler for `signal`; false when unknown, or when the
// signal lies outside 1...64.
bool catches(int signal, pid_t pid);

// The executable of `pid` (/proc/<pid>/exe, at most 4096 bytes).
std::optional<std::string> executablePath(pid_t pid);

// Whether a process with that pid exists (signal 0 probe; a process owned by
// another user counts as existing).
bool processExists(pid_t pid);

// Parsers of the /proc records, exposed for tests.
std::optional<pid_t> parentFromStat(std::string_view stat);
std::optional<uint64_t> caughtFromStatus(std::string_view status);

}  // namespace base
