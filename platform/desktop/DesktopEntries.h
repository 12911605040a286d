// The desktop entries (.desktop files) of the applications installed for
// the user and for the system, as far as naming a running application
// needs them: its desktop id, its name and the window class it starts.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace desktop::x11 {

struct DesktopEntry {
  std::string id;    // file name below an "applications" folder, "/" as "-", without ".desktop"
  std::string name;  // Name, or the id when it has none
  std::string path;
  std::string startupWMClass;
};

// Parses one entry's [Desktop Entry] group; absent when the entry is
// Hidden (deleted by the user) or has no such group.
std::optional<DesktopEntry> desktopEntryOf(const std::string& text);

class DesktopEntries {
 public:
  // The "applications" folders of $XDG_DATA_HOME and $XDG_DATA_DIRS (with
  // their defaults), earlier ones first.
  DesktopEntries();
  explicit DesktopEntries(std::vector<std::string> folders) : folders_(std::move(folders)) {}

  std::optional<DesktopEntry> byId(const std::string& id);
  // The entry whose StartupWMClass equals `wmClass`.
  std::optional<DesktopEntry> byWMClass(const std::string& wmClass);

 private:
  // Read on first use; read again on a miss when the last reading is a
  // while ago, so that applications installed later are found.
  void scanIfStale(bool missed);

  std::vector<std::string> folders_;
  std::map<std::string, DesktopEntry> byId_;
  std::map<std::string, std::string> idOfClass_;
  bool scanned_ = false;
  time_t scannedAt_ = 0;
};

}  // namespace desktop::x11
