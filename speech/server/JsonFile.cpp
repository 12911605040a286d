/*
 * Puts JSON on disk in one step: the bytes are written, time-stamped and flushed as asked under a
 * sibling name, and a rename then makes them visible. The modification time doubles as an ordering
 * mark, which the writer pushes past a given moment and the later check compares by the same
 * strict rule.
 */
#include "speech/server/JsonFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Loop.h"

namespace speech {

namespace {

std::string partialOf(const std::string& url) { return url + ".partial"; }

bool notAfter(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// File times come from a coarse clock: two events a millisecond apart may
// carry the same time. This moves the file's time just past `after` then.
bool modifiedAfter(int fd, const timespec& after) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (!notAfter(info.st_mtim, after)) return true;
  timespec later = after;
  // Nanoseconds must stay below a full second, so 5 s 999999999 ns carries over to 6 s 0 ns.
  if (++later.tv_nsec == 1000000000) {
    later.tv_sec++;
    later.tv_nsec = 0;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, later};
  return ::futimens(fd, times) == 0;
}

}  // namespace

void write(const base::Json& dictionary, const std::string& url, bool durable, const timespec* newerThan) {
  const std::string bytes = base::compact(dictionary);
  const std::string partial = partialOf(url);
  ::unlink(partial.c_str());
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool written = base::writeAll(fd, bytes) && (!newerThan || modifiedAfter(fd, *newerThan)) &&
                 (!durable || ::fsync(fd) == 0);
  // A close may report a write error held back until now; the rename is then skipped and the old
  // target stays.
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(partial.c_str(), url.c_str()) != 0) ::unlink(partial.c_str());
}

bool writtenAfter(const std::string& url, const timespec& time) {
  struct stat info {};
  return ::lstat(url.c_str(), &info) == 0 && S_ISREG(info.st_mode) && !notAfter(info.st_mtim, time);
}

void removePartial(const std::string& url) { ::unlink(partialOf(url).c_str()); }

}  // namespace speech
