// The panel application's icon: a filled speech bubble in the system blue,
// drawn into a 1024 x 1024 PNG with a transparent background.
#pragma once

#include <optional>
#include <string>

namespace panel {

inline constexpr int ICON_SIZE = 1024;
// The rectangle the bubble is drawn into (x, y, width, height).
inline constexpr double ICON_BUBBLE_X = 128, ICON_BUBBLE_Y = 128, ICON_BUBBLE_SIZE = 768;

// The PNG bytes; absent when drawing or encoding failed.
std::optional<std::string> renderIcon();

// Writes `bytes` to a new file at `path`; an existing file (or link) is never
// replaced, and a file left half written is removed. On failure `error` holds
// a one-line description.
bool writeNewFile(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace panel
