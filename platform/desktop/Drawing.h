// Small cairo helpers shared by the windows drawn on X (badge, menu, alert,
// tray icon) and the symbol images.
#pragma once

#include <string>
#include <vector>

#include <cairo.h>

namespace desktop::x11 {

void roundedRect(cairo_t* cr, double x, double y, double width, double height, double radius);
// The sans-serif face at `size` pixels, bold or regular.
void useFont(cairo_t* cr, double size, bool bold);
double textWidth(cairo_t* cr, const std::string& text);
// `text` broken into lines no wider than `width` at its spaces (a word
// wider than that stands alone); line feeds are kept.
std::vector<std::string> wrapped(cairo_t* cr, const std::string& text, double width);
// Draws `text` with its left end at x, vertically centred on `middle`.
void showText(cairo_t* cr, const std::string& text, double x, double middle);

}  // namespace desktop::x11
