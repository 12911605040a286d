// What lies in the requests folder, and the order requests are taken in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace speech {

// One candidate request file.
struct RequestEntry {
  std::string name;                  // file name, "abc.json"
  std::optional<int64_t> createdNs;  // birth time in nanoseconds since 1970, when the file system keeps one
  uint64_t inode = 0;                // with `device`, tells a file from a new one under the same name
  uint64_t device = 0;
};

// True for names the server answers: extension exactly "json", not hidden.
// Clients prepare requests under other names and rename them into place.
bool isRequestName(const std::string& name);

// The request files in `folder` (hidden entries are listed, then dropped by
// isRequestName), in listing order, with their birth times (statx). A folder
// that cannot be listed counts as empty.
std::vector<RequestEntry> listRequests(const std::string& folder);

// Oldest first; an entry without a birth time counts as older than any dated
// one; equal times keep their listing order.
void sortByCreation(std::vector<RequestEntry>& entries);

}  // namespace speech
