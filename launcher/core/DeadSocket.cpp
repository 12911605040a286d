/*
 * Clears a socket file that refuses connections, then binds a fresh listener at the same path.
 */
#include "launcher/core/DeadSocket.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/LineServer.h"

namespace launcher {

void removeDeadSocket(const std::string& path) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A path of 103 bytes still leaves a zero byte behind it in the zeroed address.
  if (path.size() > 103) {
    close(fd);
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) unlink(path.c_str());
  close(fd);
}

std::optional<base::Fd> listenInAnOwnerOnlyFolder(const std::string& folder, const std::string& path) {
  base::makeFolders(folder, 0700);
  // Applies the mode also to a folder that already existed with a wider one.
  chmod(folder.c_str(), 0700);
  removeDeadSocket(path);
  return base::listenOnUnixSocket(path, 8);
}

}  // namespace launcher
