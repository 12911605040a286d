/*
 * Answers questions about processes by reading text records under /proc and parsing them with pure
 * functions. `readProcFile` fetches a whole record, then `parentFromStat` or `caughtFromStatus`
 * picks one value out of it. `processTable` repeats the parent lookup for each numeric folder, and
 * `descendantsIn` walks the resulting rows as a tree. Nothing is cached, so two calls may see
 * different processes, and a pid may have ended by the time its answer is used.
 */
#include "base/Processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <limits.h>
#include <map>
#include <unordered_set>
#include <unistd.h>

#include "base/Files.h"

namespace base {

namespace {

std::optional<std::string> readProcFile(const std::string& path) {
  // /proc files report size 0, so read them as a stream.
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return std::nullopt;
  std::string contents;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) contents.append(buffer, n);
  // A read error also ends the loop above, so it is told apart from end of file here, before
  // `fclose` ends the stream. Partial contents are dropped.
  bool failed = ferror(file);
  fclose(file);
  if (failed) return std::nullopt;
  return contents;
}

std::optional<int64_t> decimal(std::string_view text) {
  // Eighteen digits stay below 2^63, so the sum can't overflow. Signs and spaces are refused too.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// For "7 (a) b) S 1 7" the last ")" leaves " S 1 7"; skipping the state "S" gives parent 1.
std::optional<pid_t> parentFromStat(std::string_view stat) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // the fields start after the last ")".
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S 1234 ..."
  size_t at = rest.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  at = rest.find(' ', at);  // past the state
  if (at == std::string_view::npos) return std::nullopt;
  at = rest.find_first_not_of(' ', at);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = rest.find(' ', at);
  auto value = decimal(rest.substr(at, end == std::string_view::npos ? rest.size() - at : end - at));
  // Checked before narrowing to `pid_t`. Zero passes: it is the parent of a process that has none
  // visible.
  if (!value || *value > INT32_MAX) return std::nullopt;
  return pid_t(*value);
}

std::optional<uint64_t> caughtFromStatus(std::string_view status) {
  for (std::string_view line : splitLines(status)) {
    if (!line.starts_with("SigCgt:")) continue;
    line.remove_prefix(7);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Sixteen hexadecimal digits fill 64 bits; a longer value would lose its top bits in the
    // shifts below.
    if (line.empty() || line.size() > 16) return std::nullopt;
    uint64_t mask = 0;
    for (char c : line) {
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return std::nullopt;
      // The first digit ends up highest: "4002" sets bits 14 and 1, meaning signals 15 and 2.
      mask = mask << 4 | uint64_t(digit);
    }
    return mask;
  }
  return std::nullopt;
}

std::optional<pid_t> parentPid(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  return parentFromStat(*stat);
}

std::vector<ProcessEntry> processTable() {
  std::vector<std::pair<pid_t, pid_t>> rows;
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  while (struct dirent* entry = readdir(proc)) {
    auto pid = decimal(entry->d_name);
    // Also skips entries that are not processes, such as "self", for which `decimal` gives
    // nothing.
    if (!pid || *pid <= 0 || *pid > INT32_MAX) continue;
    // A process may end between the listing and the read: skip it.
    if (auto parent = parentPid(pid_t(*pid))) rows.emplace_back(pid_t(*pid), *parent);
  }
  closedir(proc);
  // `readdir` promises no order, so the ascending pids come from this sort.
  std::sort(rows.begin(), rows.end());
  std::vector<ProcessEntry> table;
  table.reserve(rows.size());
  for (auto [pid, parent] : rows) table.push_back({pid, parent});
  return table;
}

std::vector<pid_t> descendantsIn(const std::vector<ProcessEntry>& table, pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const ProcessEntry& row : table)
    if (row.pid > 0) children[row.parent].push_back(row.pid);
  std::vector<pid_t> result;
  // Holding `root` from the start keeps it out of the result, and a loop in the table still ends
  // because no pid is pushed twice.
  std::unordered_set<pid_t> seen{root};
  std::vector<pid_t> stack{root};
  while (!stack.empty()) {
    // The last child pushed is expanded first: with 2 and 3 under 1, 4 under 2 and 5 under 3, the
    // result is 2, 3, 5, 4.
    pid_t pid = stack.back();
    stack.pop_back();
    auto it = children.find(pid);
    if (it == children.end()) continue;
    for (pid_t child : it->second) {
      if (!seen.insert(child).second) continue;
      result.push_back(child);
      stack.push_back(child);
    }
  }
  return result;
}

std::vector<pid_t> descendants(pid_t root) { return descendantsIn(processTable(), root); }

std::optional<uint64_t> caughtSignals(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto status = readProcFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  return caughtFromStatus(*status);
}

bool catches(int signal, pid_t pid) {
  // Keeps the shift below within 0 to 63; signal 0 would shift by -1, which is undefined.
  if (signal < 1 || signal > 64) return false;
  auto mask = caughtSignals(pid);
  return mask && (*mask >> (signal - 1) & 1);
}

std::optional<std::string> executablePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buffer[4097];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buffer, 4096);
  if (n <= 0) return std::nullopt;
  // `readlink` writes no terminating zero, so the length has to come from `n`.
  return std::string(buffer, size_t(n));
}

bool processExists(pid_t pid) {
  // `kill` reads 0 and negative pids as process groups or every process, not as a single one.
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace base
