// The one URL a pane bundle opens, and handing it to the system.
#pragma once

#include <string>
#include <string_view>

namespace pane {

// The Info.plist key naming the URL.
inline constexpr std::string_view PANE_URL_KEY = "TarnwellPaneURL";

// An absolute URL: a scheme (a letter, then letters, digits, "+", "-" or "."),
// a ":", and no spaces or control characters anywhere.
bool isAbsoluteURL(std::string_view url);

// Runs `xdg-open URL` (found on PATH, as an argument vector, no shell) and
// waits for it; true when it ran and exited with status 0.
bool openWithTheSystem(const std::string& url);

}  // namespace pane
