#include "speech/server/JsonFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/Loop.h"

namespace speech {

void write(const base::Json& dictionary, const std::string& url, bool durable) {
  const std::string bytes = base::compact(dictionary);
  const std::string partial = url + ".partial";
  ::unlink(partial.c_str());
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool written = base::writeAll(fd, bytes) && (!durable || ::fsync(fd) == 0);
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(partial.c_str(), url.c_str()) != 0) ::unlink(partial.c_str());
}

}  // namespace speech
