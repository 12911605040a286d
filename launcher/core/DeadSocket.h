// Clearing Unix socket files that no process listens on any more.
#pragma once

#include <string>

namespace launcher {

// Removes the socket file at `path` when connecting to it fails (nobody
// listens). Nothing happens when nothing exists there, or when the path is
// too long for a socket address (104 bytes or more).
void removeDeadSocket(const std::string& path);

}  // namespace launcher
