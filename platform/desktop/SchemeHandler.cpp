/*
 * Makes an application the handler of its URL schemes by writing a desktop entry and starting
 * xdg-mime. claimSchemes() drives the work: it checks who owns an existing entry, picks a spelling
 * of the program, has schemeHandlerEntry() build the text, and replaces the file. The order
 * matters, since the entry names the link and xdg-mime names the entry. The only state is on disk,
 * under the data folder.
 */
#include "platform/desktop/SchemeHandler.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/Files.h"
#include "platform/desktop/DesktopEntryFormat.h"

namespace desktop::x11 {

namespace {

// A file name that needs no quotes and stays inside its folder.
std::string plainName(const std::string& name) {
  // Works byte by byte, so "a/b c" becomes "a_b_c". Different names can end up the same, which is
  // one reason claimSchemes() compares the unaltered identifier stored in the entry.
  std::string plain = name;
  for (char& c : plain)
    if (c == '/' || needsQuoting(std::string(1, c))) c = '_';
  // These names would stand for the folder itself or its parent once joined to a path.
  if (plain.empty() || plain == "." || plain == "..") plain = "_";
  return plain;
}

// The program as the entry's Exec names it: itself, or a link to it whose
// path needs no quotes.
std::string programAsWritten(const std::string& dataFolder, const std::string& bundleIdentifier,
                             const std::string& program) {
  if (!needsQuoting(program)) return program;
  std::string folder = base::joinPath(dataFolder, "tarnwell/" + plainName(bundleIdentifier));
  std::string link = base::joinPath(folder, plainName(base::lastComponent(program)));
  // When the data folder's own path needs quotes, a link inside it gains nothing, so the program
  // is returned as it is.
  if (needsQuoting(link) || !base::makeFolders(folder)) return program;
  // A new link replaces an old one in one step.
  std::string fresh = link + ".new";
  // A ".new" link left by an interrupted run would make symlink() fail, as it does not overwrite.
  unlink(fresh.c_str());
  if (symlink(program.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
    // A link already in place is untouched by either failure; only the new one is cleared away.
    unlink(fresh.c_str());
    return program;
  }
  return link;
}

}  // namespace

std::string dataHome() { return base::xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> schemeHandlerEntry(const std::string& bundleIdentifier,
                                              const std::vector<std::string>& schemes, const URLOpener& opener,
                                              const std::string& program) {
  std::vector<std::string> command = {program};
  command.insert(command.end(), opener.arguments.begin(), opener.arguments.end());
  // Built before " %u" is appended, so the field code stays outside any quoting.
  auto exec = desktopExecValue(command);
  if (!exec) return std::nullopt;
  std::string types;
  // Each item ends with a semicolon, the last one too: "foo" and "bar" give
  // "x-scheme-handler/foo;x-scheme-handler/bar;".
  for (const std::string& scheme : schemes) types += "x-scheme-handler/" + scheme + ";";
  return desktopEntryText({{"Type", "Application"},
                           {"Name", opener.name},
                           {"Exec", *exec + " %u"},
                           {"MimeType", types},
                           {"NoDisplay", "true"},
                           {"Terminal", "false"},
                           {"X-Tarnwell-Bundle", bundleIdentifier}});
}

bool claimSchemes(base::Loop& loop, const std::string& dataFolder, const std::string& bundleIdentifier,
                  const std::vector<std::string>& schemes, const URLOpener& opener) {
  if (schemes.empty()) return true;
  std::string name = plainName(bundleIdentifier) + ".desktop";
  std::string path = base::joinPath(dataFolder, "applications/" + name);
  FoundDesktopEntry found = findDesktopEntry(path);
  // An entry that is present but has no keys to compare counts as someone else's. This comes
  // before the link is made, so a refusal changes nothing on disk.
  if (found.present && (!found.keys || keyOf(*found.keys, "X-Tarnwell-Bundle") != bundleIdentifier)) return false;
  std::string program = programAsWritten(dataFolder, bundleIdentifier, opener.program);
  auto entry = schemeHandlerEntry(bundleIdentifier, schemes, opener, program);
  if (!entry || !base::replaceFile(path, *entry)) return false;
  std::vector<std::string> arguments = {"default", name};
  for (const std::string& scheme : schemes) arguments.push_back("x-scheme-handler/" + scheme);
  return startWithoutWaiting(loop, "xdg-mime", arguments);
}

}  // namespace desktop::x11
