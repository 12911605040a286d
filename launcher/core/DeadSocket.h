// Clearing Unix socket files that no process listens on any more.
#pragma once

#include <optional>
#include <string>

#include "base/Loop.h"

namespace launcher {

// Removes the socket file at `path` when connecting to it fails (nobody
// listens). Nothing happens when nothing exists there, or when the path is
// too long for a socket address (104 bytes or more).
void removeDeadSocket(const std::string& path);

// A socket listening at `path` in `folder` for this user alone: the folder
// is made (or made again) owner-only, so nobody else can reach the socket in
// the moment before it is owner-only itself, and a dead socket left at
// `path` is cleared first. Absent when a live socket is there or listening
// fails.
std::optional<base::Fd> listenInAnOwnerOnlyFolder(const std::string& folder, const std::string& path);

}  // namespace launcher
