// Login items: the bundle's launch agents as XDG autostart entries.
//
// A bundle carries its launch agents as property lists in
// Contents/Library/LaunchAgents. Registering one writes a desktop entry into
// the user's autostart folder ($XDG_CONFIG_HOME/autostart, by default
// ~/.config/autostart) that runs the agent's program with its arguments at
// login; unregistering removes that entry. The entry is named after the
// agent: "<agent>.desktop" when the agent's name (without ".plist") is the
// bundle identifier or starts with it and a dot, else
// "<bundle id>.<agent>.desktop". It carries X-Tarnwell-Bundle and
// X-Tarnwell-Agent, which mark it as ours: an entry of that name that belongs
// to anything else is never overwritten or removed.
//
// The program comes from the agent's "ProgramArguments" (program and
// arguments); a "Program" (an absolute path) or "BundleProgram" (a path inside
// the bundle) names the program instead of the first element, as the service
// manager reads them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher/core/Fixed.h"

namespace launcher {

// Names of the launch agents: the ".plist" files of
// <bundle>/Contents/Library/LaunchAgents, sorted by name; when there is none
// (or the folder cannot be read), `identity` + ".plist".
std::vector<std::string> launchAgentNames(const std::string& bundleFolder, const std::string& identity);

// The autostart folder: $XDG_CONFIG_HOME/autostart when that variable holds
// an absolute path, else <home>/.config/autostart.
std::string autostartFolder();

// The service manager of one bundle's launch agents.
class LaunchAgents {
 public:
  LaunchAgents(std::string bundleFolder, std::string identity, std::string applicationName, std::string autostart);

  // "enabled", "notFound" or "notRegistered".
  std::string status(const std::string& agent) const;
  bool enable(const std::string& agent, std::string* error) const;
  bool disable(const std::string& agent, std::string* error) const;

  std::string entryPath(const std::string& agent) const;
  std::string plistPath(const std::string& agent) const;

 private:
  enum class Entry { absent, ours, hiddenOurs, foreign };
  Entry entryState(const std::string& agent) const;

  std::string bundle_;
  std::string identity_;
  std::string applicationName_;
  std::string autostart_;
};

// The "--login" answer: {"login", "status", "agents": [{"plist", "status"}…]}
// in that member order, without spaces. `statuses` are parallel to `agents`.
std::string loginResultLine(const std::vector<std::string>& agents, const std::vector<std::string>& statuses,
                            const std::string& identity);

// Step 2: the whole "--login" mode for the bundle and command line that
// start-up fixed (the command line already checked); exits.
[[noreturn]] void runTheLoginMode(const Fixed& fixed);

}  // namespace launcher
