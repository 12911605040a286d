// Whole-file helpers: reading, atomic replacement, one-line appends, paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Creates `folder` and its parents (like mkdir -p, mode 0755 unless given).
// True when the folder exists afterwards.
bool makeFolders(const std::string& folder, unsigned mode = 0755, std::string* error = nullptr);

// Reads a whole regular file; absent when it cannot be opened, is not a
// regular file (a FIFO is refused without blocking), or is larger than
// `maxBytes`.
std::optional<std::string> readFile(const std::string& path, size_t maxBytes = size_t(64) << 20);

// Replaces `path` atomically: creates its folder, writes `contents` to a
// sibling temporary file, flushes it and renames it over `path`. Readers see
// either the old or the new file, never a partial one. `temporaryPath`, when
// given, names the sibling (it must be on the same file system); by default a
// unique hidden name next to `path` is used. The temporary is removed on
// failure.
bool replaceFile(const std::string& path, std::string_view contents, std::string* error = nullptr,
                 const std::string& temporaryPath = {});

// Appends `line` and a line feed to `path` in a single write, creating the
// folder and the file first. Concurrent appenders from different threads or
// processes never interleave within a line (O_APPEND).
bool appendLine(const std::string& path, std::string_view line);

// The lines of `text`, without their line feeds. A last piece with no line
// feed counts as a line only with `unfinishedToo` (a file that is still being
// appended to ends in one).
std::vector<std::string_view> splitLines(std::string_view text, bool unfinishedToo = true);

// Writes all of `bytes` to `fd` with as few write calls as the kernel allows
// (one for pipes up to their capacity); retries on EINTR. False on error.
bool writeAll(int fd, std::string_view bytes);

// The user's home folder: $HOME, else the password database, else "/".
std::string homeFolder();
// A base folder of the XDG kind: $`variable` when it holds an absolute path,
// else home + `underHome` (".config" for XDG_CONFIG_HOME, ...).
std::string xdgFolder(const char* variable, const std::string& underHome);
// "~/x" -> home + "/x"; "~" -> home; anything else unchanged.
std::string expandTilde(const std::string& path);
// Joins with exactly one "/" between the parts (an empty part is skipped).
std::string joinPath(std::string_view a, std::string_view b);
// "/a/b/c" -> "/a/b"; "c" -> "."; "/c" -> "/".
std::string parentFolder(std::string_view path);
// "/a/b/c" -> "c"; "/a/b/" -> "b".
std::string lastComponent(std::string_view path);

bool fileExists(const std::string& path);
bool isFolder(const std::string& path);

}  // namespace base
