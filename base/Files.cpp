/*
 * Reads, replaces and appends to whole files through raw descriptors, and does the path arithmetic
 * these need. Both path writers first run makeFolders on the parent of their target, so a missing
 * folder gets created. Failures come back as false or an absent value, with the system's error
 * text where the caller can pass a string for it.
 */
#include "base/Files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

static void setError(std::string* error, const std::string& what, int code) {
  if (error) *error = what + ": " + std::strerror(code);
}

bool makeFolders(const std::string& folder, unsigned mode, std::string* error) {
  if (folder.empty()) return true;
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    setError(error, folder, ENOTDIR);
    return false;
  }
  std::string parent = parentFolder(folder);
  // The recursion climbs until an ancestor exists: for "a/b" it tries "a", then ".", which is
  // there. "/" and "." are their own parents, so the comparison ends the climb.
  if (parent != folder && !makeFolders(parent, mode, error)) return false;
  // Another process can create the folder between the stat and this call, so EEXIST counts as
  // success.
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    setError(error, folder, errno);
    return false;
  }
  return true;
}

std::optional<std::string> readFile(const std::string& path, size_t maxBytes) {
  // Non-blocking open: a FIFO or device at `path` must not stall the caller
  // (often the main loop); only regular files are read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the file tested is the one read even if the path is
  // replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > maxBytes) {
    close(fd);
    return std::nullopt;
  }
  std::string contents;
  contents.reserve(size_t(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    // The file can grow after the size check, so the limit is enforced again on the bytes really
    // read.
    if (contents.size() + size_t(n) > maxBytes) {
      close(fd);
      return std::nullopt;
    }
    contents.append(buffer, size_t(n));
  }
  close(fd);
  return contents;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A full non-blocking descriptor ends here as well: EAGAIN is not retried, and bytes already
    // written stay written.
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

bool replaceFile(const std::string& path, std::string_view contents, std::string* error,
                 const std::string& temporaryPath) {
  if (!makeFolders(parentFolder(path), 0755, error)) return false;
  std::string temporary = temporaryPath;
  if (temporary.empty()) {
    // The process id separates processes and the atomic counter separates calls within one, so
    // simultaneous writers do not share a temporary.
    static std::atomic<unsigned> counter{0};
    temporary = joinPath(parentFolder(path), "." + lastComponent(path) + "." +
                                                 std::to_string(getpid()) + "." +
                                                 std::to_string(counter++) + ".tmp");
  }
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    setError(error, temporary, errno);
    return false;
  }
  // The data must be flushed before the rename; otherwise a crash could leave `path` naming an
  // empty or partial file. The error is recorded before close and unlink, which may change errno.
  if (!writeAll(fd, contents) || fsync(fd) != 0) {
    setError(error, temporary, errno ? errno : EIO);
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  if (close(fd) != 0) {
    setError(error, temporary, errno);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    setError(error, path, errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool appendLine(const std::string& path, std::string_view line) {
  if (!makeFolders(parentFolder(path))) return false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  ssize_t n;
  do {
    n = write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  // A short write is reported, not continued: a second write could land after another appender's
  // line.
  bool ok = n == ssize_t(bytes.size());
  if (close(fd) != 0) ok = false;
  return ok;
}

std::string homeFolder() {
  if (const char* home = getenv("HOME"); home && *home) return home;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string xdgFolder(const char* variable, const std::string& underHome) {
  if (const char* value = getenv(variable); value && value[0] == '/') return value;
  return joinPath(homeFolder(), underHome);
}

std::string expandTilde(const std::string& path) {
  if (path == "~") return homeFolder();
  if (path.rfind("~/", 0) == 0) return joinPath(homeFolder(), path.substr(2));
  return path;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // "/a/" and "/b" give "/a/b", and a root on the left stays "/", so no slash is doubled. An
  // absolute second part is still placed below the first.
  std::string joined(a);
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (joined != "/") joined.push_back('/');
  joined.append(b);
  return joined;
}

std::string parentFolder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/a/b/" gives "/a", not "/a/b".
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The views point into `text`, which must outlive them. "a\n\nb" gives "a", "" and "b"; "a\n"
// gives only "a", with no empty line after the feed.
std::vector<std::string_view> splitLines(std::string_view text, bool unfinishedToo) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      if (unfinishedToo) lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace base
