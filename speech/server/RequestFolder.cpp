/*
 * Finds the request files in a folder and orders them by age. Listing notes each file's birth time
 * and identity, and sorting then works from the noted times alone, without touching the disk
 * again.
 */
#include "speech/server/RequestFolder.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace speech {

bool isRequestName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".json") == 0;
}

std::vector<RequestEntry> listRequests(const std::string& folder) {
  std::vector<RequestEntry> entries;
  DIR* directory = ::opendir(folder.c_str());
  if (!directory) return entries;
  const int folderFd = ::dirfd(directory);
  while (const dirent* item = ::readdir(directory)) {
    RequestEntry entry;
    entry.name = item->d_name;
    if (!isRequestName(entry.name)) continue;
    struct statx info {};
    if (::statx(folderFd, item->d_name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &info) == 0) {
      entry.inode = info.stx_ino;
      // Packs both device numbers into one value: major 8, minor 1 gives 0x800000001.
      entry.device = (uint64_t(info.stx_dev_major) << 32) | info.stx_dev_minor;
      // The call can succeed without a birth time; the mask tells, and the field then stays absent
      // instead of reading as 1970.
      if (info.stx_mask & STATX_BTIME)
        entry.createdNs = int64_t(info.stx_btime.tv_sec) * 1000000000 + int64_t(info.stx_btime.tv_nsec);
    } else {
      entry.inode = item->d_ino;  // gone since the listing, or unreadable: still a candidate
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(directory);
  return entries;
}

void sortByCreation(std::vector<RequestEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const RequestEntry& a, const RequestEntry& b) {
    // Two undated entries compare as equal, which the sort needs for a consistent order.
    if (!a.createdNs || !b.createdNs) return !a.createdNs && b.createdNs;
    return *a.createdNs < *b.createdNs;
  });
}

}  // namespace speech
