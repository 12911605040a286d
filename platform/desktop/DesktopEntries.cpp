/*
 * Finds installed applications by desktop id or by window class, using indexes held in memory. The
 * first lookup walks the folders and parses the .desktop files into two maps, id to entry and
 * StartupWMClass to id. Later lookups use the maps alone, unless one misses and the last scan is
 * old enough to be repeated. A lookup by class ends in a lookup by id, so the entry itself is
 * stored once.
 */
#include "platform/desktop/DesktopEntries.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <filesystem>

#include "base/Files.h"
#include "base/Files.h"

namespace desktop::x11 {

namespace {

constexpr time_t kRescanSeconds = 30;

// The user's folder goes first because the scan lets the earliest folder that has an id win. A
// variable that is set but empty counts as unset.
std::vector<std::string> applicationFolders() {
  std::vector<std::string> folders;
  const char* dataHome = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  if (dataHome && *dataHome) folders.push_back(std::string(dataHome) + "/applications");
  else if (home && *home) folders.push_back(std::string(home) + "/.local/share/applications");
  const char* dataDirs = getenv("XDG_DATA_DIRS");
  std::string dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Empty parts are dropped: "/a::/b" gives "/a/applications" and "/b/applications".
    if (end > start) folders.push_back(dirs.substr(start, end - start) + "/applications");
    start = end + 1;
  }
  return folders;
}

}  // namespace

std::optional<DesktopEntry> desktopEntryOf(const std::string& text) {
  DesktopEntry entry;
  bool inGroup = false, sawGroup = false;
  for (std::string_view line : base::splitLines(text, false)) {
    if (line.starts_with("[")) {
      inGroup = line == "[Desktop Entry]";
      sawGroup = sawGroup || inGroup;
      continue;
    }
    // Other groups may have a Name of their own, which must not replace the entry's. Within the
    // group a repeated key keeps its last value.
    if (!inGroup) continue;
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "Name") entry.name = value;
    else if (key == "StartupWMClass") entry.startupWMClass = value;
    else if (key == "Hidden" && value == "true") return std::nullopt;
  }
  if (!sawGroup) return std::nullopt;
  return entry;
}

DesktopEntries::DesktopEntries() : folders_(applicationFolders()) {}

void DesktopEntries::scanIfStale(bool missed) {
  time_t now = time(nullptr);
  // After the first scan, only a miss at least 30 seconds later reads the folders again, so a run
  // of lookups for unknown ids does not walk the disk each time.
  if (scanned_ && !(missed && now - scannedAt_ >= kRescanSeconds)) return;
  scanned_ = true;
  scannedAt_ = now;
  byId_.clear();
  idOfClass_.clear();
  namespace fs = std::filesystem;
  std::set<std::string> seen;  // a hidden entry still hides the same id in later folders
  for (const std::string& folder : folders_) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const fs::path& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
      std::string relative = fs::relative(path, folder, error).string();
      // Cuts the 8 characters of ".desktop": "sub/foo.desktop" becomes "sub/foo", and then
      // "sub-foo".
      std::string id = relative.substr(0, relative.size() - 8);
      std::replace(id.begin(), id.end(), '/', '-');
      if (!seen.insert(id).second) continue;  // an earlier folder's entry wins
      auto text = base::readFile(path.string());
      auto entry = text ? desktopEntryOf(*text) : std::nullopt;
      if (!entry) continue;
      entry->id = id;
      entry->path = path.string();
      if (entry->name.empty()) entry->name = id;
      // The first entry that claims a window class keeps it, so earlier folders win here too.
      if (!entry->startupWMClass.empty() && !idOfClass_.count(entry->startupWMClass))
        idOfClass_[entry->startupWMClass] = id;
      byId_[id] = *entry;
    }
  }
}

std::optional<DesktopEntry> DesktopEntries::byId(const std::string& id) {
  scanIfStale(false);
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    scanIfStale(true);
    it = byId_.find(id);
  }
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

std::optional<DesktopEntry> DesktopEntries::byWMClass(const std::string& wmClass) {
  scanIfStale(false);
  auto it = idOfClass_.find(wmClass);
  if (it == idOfClass_.end()) {
    scanIfStale(true);
    it = idOfClass_.find(wmClass);
  }
  if (it == idOfClass_.end()) return std::nullopt;
  // A scan puts each id of idOfClass_ into byId_ as well, so this lookup hits and starts no
  // rescan, which would clear the map that `it` points into.
  return byId(it->second);
}

}  // namespace desktop::x11
