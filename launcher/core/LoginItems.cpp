/*
 * Turns a bundle's launch agents into autostart desktop entries, removes those entries again and
 * reports their state. `runTheLoginMode` collects the agent names, applies the requested change to
 * one after another, then rereads the statuses and prints one JSON line. Nothing about a
 * registration is kept in memory: the entry on disk is the record, and enabling, disabling and
 * status classify it through `entryState`. An agent is known by its file name, ".plist" included,
 * from which both its property list path and its entry path are derived.
 */
#include "launcher/core/LoginItems.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "base/Files.h"
#include "base/Json.h"
#include "base/Loop.h"
#include "base/Plist.h"
#include "base/Text.h"
#include "launcher/core/Leave.h"
#include "platform/desktop/DesktopEntryFormat.h"

namespace launcher {

using desktop::desktopExecValue;
using desktop::keyOf;

namespace {

const std::string kAgentsFolder = "Contents/Library/LaunchAgents";

// The length test comes first because the subtraction would wrap around for a text shorter than
// the suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string stemOf(const std::string& agent) {
  return endsWith(agent, ".plist") ? agent.substr(0, agent.size() - 6) : agent;
}

}  // namespace

std::vector<std::string> launchAgentNames(const std::string& bundleFolder, const std::string& identity) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(base::joinPath(bundleFolder, kAgentsFolder).c_str())) {
    while (struct dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (endsWith(name, ".plist")) names.push_back(name);
    }
    closedir(listing);
  }
  // `readdir` promises no order, so sorting keeps the order of changes and of the printed agents
  // stable.
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back(identity + ".plist");
  return names;
}

std::string autostartFolder() { return base::joinPath(base::xdgFolder("XDG_CONFIG_HOME", ".config"), "autostart"); }

LaunchAgents::LaunchAgents(std::string bundleFolder, std::string identity, std::string applicationName,
                           std::string autostart)
    : bundle_(std::move(bundleFolder)),
      identity_(std::move(identity)),
      applicationName_(std::move(applicationName)),
      autostart_(std::move(autostart)) {}

std::string LaunchAgents::plistPath(const std::string& agent) const {
  return base::joinPath(base::joinPath(bundle_, kAgentsFolder), agent);
}

std::string LaunchAgents::entryPath(const std::string& agent) const {
  std::string stem = stemOf(agent);
  // The added dot keeps a merely similar beginning apart: for "org.demo", the agent
  // "org.demo.helper.plist" gives "org.demo.helper.desktop", but "org.demos.plist" gives
  // "org.demo.org.demos.desktop".
  std::string name = stem == identity_ || stem.rfind(identity_ + ".", 0) == 0 ? stem : identity_ + "." + stem;
  return base::joinPath(autostart_, name + ".desktop");
}

LaunchAgents::Entry LaunchAgents::entryState(const std::string& agent) const {
  desktop::FoundDesktopEntry found = desktop::findDesktopEntry(entryPath(agent));
  if (!found.present) return Entry::absent;
  // A file that yields no keys counts as foreign, which keeps `enable` and `disable` from touching
  // it.
  if (!found.keys) return Entry::foreign;
  const desktop::DesktopEntryKeys& keys = *found.keys;
  if (keyOf(keys, "X-Tarnwell-Bundle") != identity_ || keyOf(keys, "X-Tarnwell-Agent") != agent)
    return Entry::foreign;
  return keyOf(keys, "Hidden") == "true" ? Entry::hiddenOurs : Entry::ours;
}

std::string LaunchAgents::status(const std::string& agent) const {
  // This comes first, so an agent whose property list is gone reads "notFound" even if its entry
  // remains.
  if (!base::fileExists(plistPath(agent))) return "notFound";
  return entryState(agent) == Entry::ours ? "enabled" : "notRegistered";
}

// The entry is written as the last step, so a refusal on the way leaves an existing one as it was.
// `error` must not be null.
bool LaunchAgents::enable(const std::string& agent, std::string* error) const {
  std::string plist = plistPath(agent);
  if (!base::fileExists(plist)) {
    *error = "no launch agent " + agent + " in the bundle";
    return false;
  }
  auto description = base::readPlistDictionary(plist);
  if (!description) {
    *error = plist + " is not a property list";
    return false;
  }
  std::vector<std::string> arguments;
  if (const base::Json* list = base::arrayMember(*description, "ProgramArguments")) {
    for (const base::Json& item : *list) {
      if (!item.is_string()) {
        *error = "ProgramArguments of " + agent + " holds something other than strings";
        return false;
      }
      arguments.push_back(item.get<std::string>());
    }
  }
  std::optional<std::string> program;
  if (auto inBundle = base::stringMember(*description, "BundleProgram"))
    program = base::joinPath(bundle_, *inBundle);
  else if (auto absolute = base::stringMember(*description, "Program"))
    program = *absolute;
  // "BundleProgram" wins over "Program", and either replaces only the first argument: ["tool",
  // "--quiet"] with "Program" set to "/opt/tool" becomes ["/opt/tool", "--quiet"].
  if (program) {
    if (arguments.empty())
      arguments.push_back(*program);
    else
      arguments[0] = *program;
  }
  if (arguments.empty()) {
    *error = agent + " names no program (ProgramArguments is missing)";
    return false;
  }
  std::string problem;
  auto exec = desktopExecValue(arguments, &problem);
  if (!exec) {
    *error = "cannot write the command of " + agent + ": " + problem;
    return false;
  }
  std::string path = entryPath(agent);
  // An entry of ours that is hidden passes this check and is replaced by one without "Hidden",
  // which enables it again.
  if (entryState(agent) == Entry::foreign) {
    *error = path + " belongs to another program";
    return false;
  }
  std::string entry = desktop::desktopEntryText({{"Type", "Application"},
                                                 {"Name", applicationName_},
                                                 {"Exec", *exec},
                                                 {"X-Tarnwell-Bundle", identity_},
                                                 {"X-Tarnwell-Agent", agent}});
  return base::replaceFile(path, entry, error);
}

bool LaunchAgents::disable(const std::string& agent, std::string* error) const {
  Entry state = entryState(agent);
  // An absent or foreign entry counts as success, since nothing of ours is there to remove. The
  // property list is not consulted.
  if (state != Entry::ours && state != Entry::hiddenOurs) return true;
  std::string path = entryPath(agent);
  // An entry that vanished since the check is as good as removed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

std::string loginResultLine(const std::vector<std::string>& agents, const std::vector<std::string>& statuses,
                            const std::string& identity) {
  bool allEnabled = !statuses.empty();
  for (const std::string& status : statuses) allEnabled = allEnabled && status == "enabled";
  // Without an agent named after the identity, the first one speaks for the bundle. Statuses
  // "enabled" and "notRegistered" then give login "off" but status "enabled".
  std::string main = statuses.empty() ? std::string("notFound") : statuses[0];
  for (size_t i = 0; i < agents.size(); i++)
    if (agents[i] == identity + ".plist") {
      main = statuses[i];
      break;
    }
  base::OrderedJson line;
  line["login"] = allEnabled ? "on" : "off";
  line["status"] = main;
  line["agents"] = base::OrderedJson::array();
  for (size_t i = 0; i < agents.size(); i++) {
    base::OrderedJson agent;
    agent["plist"] = agents[i];
    agent["status"] = statuses[i];
    line["agents"].push_back(std::move(agent));
  }
  return base::compact(line);
}

void runTheLoginMode(const Fixed& fixed) {
  const std::string& argument = fixed.commandLine[1];
  const base::Json& infoList = fixed.infoList;
  std::string identity = base::stringMember(infoList, "CFBundleIdentifier").value_or("");
  std::string name = base::stringMember(infoList, "CFBundleDisplayName")
                         .value_or(base::stringMember(infoList, "CFBundleName").value_or(identity));
  LaunchAgents manager(fixed.bundle, identity, name, autostartFolder());
  std::vector<std::string> agents = launchAgentNames(fixed.bundle, identity);
  for (const std::string& agent : agents) {
    std::string error;
    // An argument other than "on" or "off" changes nothing and leads straight to the report.
    bool done = argument == "on" ? manager.enable(agent, &error) : argument == "off" ? manager.disable(agent, &error) : true;
    // The first failure ends the run without a result line; changes already made to earlier agents
    // stay.
    if (!done) {
      base::writeAll(2, "login " + argument + " " + agent + " failed: " + error + "\n");
      leave(1);
    }
  }
  std::vector<std::string> statuses;
  for (const std::string& agent : agents) statuses.push_back(manager.status(agent));
  base::writeAll(1, loginResultLine(agents, statuses, identity) + "\n");
  leave(0);
}

}  // namespace launcher
