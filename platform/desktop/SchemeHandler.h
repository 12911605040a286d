// The handler of an application's URL schemes on a freedesktop desktop.
//
// The application's desktop entry, `<bundle id>.desktop` in
// $XDG_DATA_HOME/applications (by default ~/.local/share/applications),
// declares x-scheme-handler/<scheme> for each scheme and runs the
// application's opener with the URL (%u); `xdg-mime default` then makes it
// the default handler of each scheme (in $XDG_CONFIG_HOME/mimeapps.list).
// The entry is marked X-Tarnwell-Bundle=<bundle id>; an entry of that name
// that is not ours is left alone, and the schemes are then not claimed.
//
// Debian's xdg-open (in its generic mode) runs the first word of Exec as
// written, without unquoting it: a program path that would need quotes is
// reached through a symbolic link whose path needs none,
// $XDG_DATA_HOME/tarnwell/<bundle id>/<program's name> (blanks and reserved
// characters of both names as "_"). Only when even that path would need
// quotes is the program written quoted, which the other openers read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Desktop.h"

namespace desktop::x11 {

// $XDG_DATA_HOME when it holds an absolute path, else ~/.local/share.
std::string dataHome();

// The entry's text for `schemes`, with `program` as Exec names it; absent
// when the opener's command cannot be written as an Exec value (the entry
// would start it without its arguments).
std::optional<std::string> schemeHandlerEntry(const std::string& bundleIdentifier,
                                              const std::vector<std::string>& schemes, const URLOpener& opener,
                                              const std::string& program);

// Writes the entry into `dataFolder` (its link too, when one is needed) and
// starts `xdg-mime default` for the schemes without waiting for it. False
// when the entry belongs to another program or could not be written (nor
// its command).
bool claimSchemes(base::Loop& loop, const std::string& dataFolder, const std::string& bundleIdentifier,
                  const std::vector<std::string>& schemes, const URLOpener& opener);

}  // namespace desktop::x11
