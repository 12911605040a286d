/*
 * Chooses the log file for a child and appends JSON records to it, one per line, with `append`
 * passing each record through `withEnvelope` first.
 */
#include "launcher/core/DeathLog.h"

#include <cmath>
#include <dirent.h>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Files.h"
#include "launcher/core/Fixed.h"

namespace launcher {

std::string deathLog(const Fixed& fixed, pid_t pid) {
  auto log = fixed.runtimeMember("log");
  if (!log) return base::joinPath(fixed.perUserFolder(), "shell.jsonl");
  const std::string& path = *log;
  if (path.size() >= 6 && path.compare(path.size() - 6, 6, ".jsonl") == 0) return path;
  // The leading dash keeps pids apart: pid 23 gives "-23.jsonl", which does not match a name
  // ending in "-123.jsonl".
  const std::string ending = "-" + std::to_string(pid) + ".jsonl";
  if (DIR* folder = opendir(path.c_str())) {
    while (struct dirent* entry = readdir(folder)) {
      std::string name = entry->d_name;
      if (name.rfind("shell-", 0) == 0 && name.size() >= ending.size() &&
          name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
        closedir(folder);
        return base::joinPath(path, name);
      }
    }
    closedir(folder);
  }
  std::string stamp = base::clockNow();
  for (char& c : stamp)
    if (c == ':') c = '-';
  return base::joinPath(path, "shell-" + stamp + ending);
}

base::Json withEnvelope(base::Json record, pid_t launcherPid, const std::string& now) {
  if (!record.is_object() || !record.contains("kind")) return record;
  if (!record.contains("at")) record["at"] = now;
  // Unlike "at", a "pid" already in the record is overwritten.
  record["pid"] = launcherPid;
  return record;
}

bool append(base::Json record, const std::string& file) {
  record = withEnvelope(std::move(record), getpid(), base::clockNow());
  return base::appendLine(file, base::compact(record));
}

base::Json numberJson(double value) {
  // Below 9e15 a double holds whole numbers exactly and the cast cannot overflow: 3.0 becomes 3,
  // 2.5 stays 2.5. JSON has no infinity or NaN, so those become null.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9e15) return int64_t(value);
  if (!std::isfinite(value)) return nullptr;
  return value;
}

}  // namespace launcher
