/*
 * Draws rounded shapes and text with cairo, and breaks text into lines. Measuring, wrapping and
 * showing text use the font currently set on the context, so useFont has to come first, with the
 * same size and weight for measuring as for drawing.
 */
#include "platform/desktop/Drawing.h"

#include <algorithm>
#include <cmath>

#include "base/Files.h"

namespace desktop::x11 {

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // A radius above half the shorter side would make the corners overlap: a 40 by 10 box asked for
  // 8 gets 5.
  r = std::min({r, w / 2, h / 2});
  // Without a new sub-path, cairo would join the current point to the first arc with a line. The
  // arcs themselves are joined by lines, which form the straight sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void useFont(cairo_t* cr, double size, bool bold) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
}

double textWidth(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  return extents.x_advance;
}

std::vector<std::string> wrapped(cairo_t* cr, const std::string& text, double width) {
  std::vector<std::string> lines;
  for (std::string_view paragraph : base::splitLines(text, true)) {
    std::string line;
    size_t start = 0;
    while (start <= paragraph.size()) {
      size_t end = paragraph.find(' ', start);
      if (end == std::string_view::npos) end = paragraph.size();
      std::string word(paragraph.substr(start, end - start));
      std::string longer = line.empty() ? word : line + " " + word;
      // An empty line takes its word whatever the width, so an overlong word cannot loop or leave
      // an empty line before it.
      if (!line.empty() && textWidth(cr, longer) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = longer;
      }
      start = end + 1;
    }
    lines.push_back(line);
  }
  return lines;
}

void showText(cairo_t* cr, const std::string& text, double x, double middle) {
  cairo_font_extents_t font;
  cairo_font_extents(cr, &font);
  // Uses the font's metrics rather than this text's, so strings with and without descenders share
  // a baseline. With ascent 12, descent 4 and middle 20 the baseline is 24, and the text spans 12
  // to 28.
  cairo_move_to(cr, x, middle + (font.ascent - font.descent) / 2);
  cairo_show_text(cr, text.c_str());
}

}  // namespace desktop::x11
