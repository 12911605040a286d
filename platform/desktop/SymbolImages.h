// Symbol images drawn with cairo. The launcher names its images after the
// platform's system symbols ("gear", "star", "rectangle.grid.2x2"...); on X
// there are no such images, so a set of them is drawn here as vector
// shapes. A name outside the set is unknown, and the launcher then falls
// back to a text title (status item) or no image (menu rows).
//
// Template images (drawn in the menu bar's own colour on the platform) have
// no known background here: a panel may be dark or light. They are drawn
// light with a dark rim, which reads on both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop/Desktop.h"

typedef struct _cairo cairo_t;

namespace desktop::x11 {

bool knowsSymbol(const std::string& name);
std::vector<std::string> knownSymbols();

// How an image is inked: light with a dark rim (templates, on panels and
// menus of unknown colour), or dark (on the light menus drawn here).
enum class Ink { rimmed, dark };

// The point size an image is drawn at when it names none.
constexpr double kDefaultPointSize = 16;

// The width of `image` drawn `height` pixels tall: square, or wider by 0.45
// of its badge's width when it has one.
double imageWidth(const Image& image, double height);
// Draws `image` with its top-left corner at (x, y), `height` pixels tall.
// Unknown symbols draw nothing.
void drawImage(cairo_t* cr, const Image& image, double x, double y, double height, Ink ink);

// ARGB32 pixels, each in network byte order and not premultiplied: the
// image format of StatusNotifierItem icons.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};
Pixmap pixmapOf(const Image& image, int height);
// A title instead of an image: its first character, for a button that has
// no image.
Pixmap pixmapOfTitle(const std::string& title, int height);
// The image as a PNG file's bytes (menu item icons).
std::string pngOf(const Image& image, int height);

}  // namespace desktop::x11
