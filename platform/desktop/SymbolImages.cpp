/*
 * Draws named symbols with cairo and turns them into pixmaps or PNG bytes. A table, built once,
 * maps each name to parts described as paths in a unit square; shapeOf() resolves a name, with or
 * without ".fill", and drawShape() strokes, fills or cuts the parts. drawImage() adds an optional
 * badge to a symbol. pixmapOf() and pngOf() run it on a surface of their own, while
 * pixmapOfTitle() draws a letter instead. The table does not change once built, so pointers into
 * it stay good.
 */
#include "platform/desktop/SymbolImages.h"

#include <cmath>
#include <functional>
#include <map>

#include <cairo.h>

#include "platform/desktop/Drawing.h"

namespace desktop::x11 {

namespace {

// A part of a symbol: a path in the unit square (y down) that is stroked,
// filled, or stroked in the plain symbol and filled in its ".fill" variant.
// An inner part (the hands of a clock) is cut out of the filled variant.
enum class Mode { stroke, fill, outline };
// The path function only adds to the current path. It must not stroke or fill, because drawShape()
// runs it once for the rim and again for the body, with different settings.
struct Part {
  std::function<void(cairo_t*)> path;
  Mode mode;
  bool inner = false;
};
using Shape = std::vector<Part>;

// Adds one closed outline. Several calls in a row make separate outlines within one part.
void polygon(cairo_t* cr, std::initializer_list<std::pair<double, double>> points) {
  bool first = true;
  for (auto [x, y] : points) {
    if (first) cairo_move_to(cr, x, y);
    else cairo_line_to(cr, x, y);
    first = false;
  }
  cairo_close_path(cr);
}

// Starts with a move, so lines in a row are not joined. The end stays the current point, and a
// caller may go on from it with cairo_line_to().
void line(cairo_t* cr, double x0, double y0, double x1, double y1) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
}

void circle(cairo_t* cr, double x, double y, double r) {
  // Without this, cairo_arc() would draw a line from the current point to the start of the circle.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * M_PI);
}

void star(cairo_t* cr) {
  for (int i = 0; i < 10; i++) {
    // Ten points 36 degrees apart, alternating between the tips at 0.47 and the notches at 0.19.
    // Angles start at -90 degrees, which is straight up with y down: the first tip is at (0.5,
    // 0.07). The lower tips reach only y = 0.92, so the centre sits at 0.54 to balance the figure.
    double angle = -M_PI / 2 + i * M_PI / 5, r = i % 2 ? 0.19 : 0.47;
    double x = 0.5 + r * cos(angle), y = 0.54 + r * sin(angle);
    if (i == 0) cairo_move_to(cr, x, y);
    else cairo_line_to(cr, x, y);
  }
  cairo_close_path(cr);
}

void gear(cairo_t* cr) {
  const int teeth = 8;
  for (int i = 0; i < teeth * 4; i++) {
    // Four points for each tooth, 11.25 degrees apart: the first two lie on the outer radius 0.46,
    // the next two on the inner 0.36.
    double angle = i * 2 * M_PI / (teeth * 4), r = (i % 4 < 2) ? 0.46 : 0.36;
    double x = 0.5 + r * cos(angle), y = 0.5 + r * sin(angle);
    if (i == 0) cairo_move_to(cr, x, y);
    else cairo_line_to(cr, x, y);
  }
  cairo_close_path(cr);
  circle(cr, 0.5, 0.5, 0.15);  // the hole (filled even-odd)
}

// The bar takes 72 percent of the height and the dot ends exactly at bottom. For 0.06, 0.94 and
// 0.2 the bar runs from 0.06 to about 0.694, and the dot, with radius 0.12, from 0.70 to 0.94.
void exclamation(cairo_t* cr, double top, double bottom, double width) {
  roundedRect(cr, 0.5 - width / 2, top, width, (bottom - top) * 0.72, width / 2);
  circle(cr, 0.5, bottom - width * 0.6, width * 0.6);
}

// Plain figures and media controls.
void addFigures(std::map<std::string, Shape>& table) {
  // insert() keeps an entry that is already there, so a name used twice keeps its first shape.
  // Names are listed without ".fill", which shapeOf() derives.
  table.insert({
      {"rectangle.grid.2x2", {{[](cairo_t* cr) {
                                 // Tiles of 0.36 starting at 0.08 and 0.56 end at 0.44 and 0.92:
                                 // equal margins of 0.08 and a gap of 0.12.
                                 for (double x : {0.08, 0.56})
                                   for (double y : {0.08, 0.56}) roundedRect(cr, x, y, 0.36, 0.36, 0.08);
                               }, Mode::outline}}},
      {"gear", {{gear, Mode::outline}}},
      {"star", {{star, Mode::outline}}},
      {"circle", {{[](cairo_t* cr) { circle(cr, 0.5, 0.5, 0.42); }, Mode::outline}}},
      {"heart", {{[](cairo_t* cr) {
                    // From the lower tip up the left side to the notch at (0.5, 0.3), then back
                    // down. The right half mirrors the left about x = 0.5, so a change to one side
                    // needs its counterpart (0.05 goes with 0.95).
                    cairo_move_to(cr, 0.5, 0.88);
                    cairo_curve_to(cr, 0.05, 0.6, 0.02, 0.3, 0.22, 0.18);
                    cairo_curve_to(cr, 0.36, 0.1, 0.48, 0.18, 0.5, 0.3);
                    cairo_curve_to(cr, 0.52, 0.18, 0.64, 0.1, 0.78, 0.18);
                    cairo_curve_to(cr, 0.98, 0.3, 0.95, 0.6, 0.5, 0.88);
                    cairo_close_path(cr);
                  }, Mode::outline}}},
      {"bell", {{[](cairo_t* cr) {
                   // The clapper is a part of its own with Mode::fill, so it is solid in the plain
                   // bell too.
                   cairo_move_to(cr, 0.16, 0.74);
                   cairo_curve_to(cr, 0.3, 0.6, 0.2, 0.16, 0.5, 0.14);
                   cairo_curve_to(cr, 0.8, 0.16, 0.7, 0.6, 0.84, 0.74);
                   cairo_close_path(cr);
                 }, Mode::outline},
                {[](cairo_t* cr) { circle(cr, 0.5, 0.85, 0.08); }, Mode::fill}}},
      {"bolt", {{[](cairo_t* cr) {
                   // The points are symmetric under a half turn: each one and its opposite add up
                   // to (1, 1), as 0.6, 0.04 and 0.4, 0.96 do.
                   polygon(cr, {{0.6, 0.04}, {0.18, 0.56}, {0.48, 0.56}, {0.4, 0.96}, {0.82, 0.44}, {0.52, 0.44}});
                 }, Mode::outline}}},
      {"play", {{[](cairo_t* cr) { polygon(cr, {{0.24, 0.14}, {0.86, 0.5}, {0.24, 0.86}}); }, Mode::outline}}},
      {"pause", {{[](cairo_t* cr) {
                    // The bars cover 0.24 to 0.41 and 0.59 to 0.76, even about the middle.
                    roundedRect(cr, 0.24, 0.14, 0.17, 0.72, 0.04);
                    roundedRect(cr, 0.59, 0.14, 0.17, 0.72, 0.04);
                  }, Mode::outline}}},
      {"stop", {{[](cairo_t* cr) { roundedRect(cr, 0.18, 0.18, 0.64, 0.64, 0.08); }, Mode::outline}}},
  });
}

// Things.
void addObjects(std::map<std::string, Shape>& table) {
  table.insert({
      {"mic", {{[](cairo_t* cr) { roundedRect(cr, 0.36, 0.06, 0.28, 0.52, 0.14); }, Mode::outline},
               {[](cairo_t* cr) {
                  cairo_new_sub_path(cr);
                  // With y down, going backwards from pi to 0 passes through the bottom, so the
                  // arc cradles the capsule. Its lowest point is 0.44 + 0.26 = 0.7, where the stem
                  // begins.
                  cairo_arc_negative(cr, 0.5, 0.44, 0.26, M_PI, 0);
                  line(cr, 0.5, 0.7, 0.5, 0.9);
                  line(cr, 0.34, 0.9, 0.66, 0.9);
                }, Mode::stroke}}},
      {"house", {{[](cairo_t* cr) {
                    polygon(cr, {{0.5, 0.1}, {0.92, 0.5}, {0.78, 0.5}, {0.78, 0.9}, {0.22, 0.9}, {0.22, 0.5},
                                 {0.08, 0.5}});
                  }, Mode::outline}}},
      {"doc", {{[](cairo_t* cr) {
                  polygon(cr, {{0.2, 0.06}, {0.6, 0.06}, {0.8, 0.26}, {0.8, 0.94}, {0.2, 0.94}});
                }, Mode::outline}}},
      {"folder", {{[](cairo_t* cr) {
                     polygon(cr, {{0.06, 0.2}, {0.38, 0.2}, {0.46, 0.3}, {0.94, 0.3}, {0.94, 0.84}, {0.06, 0.84}});
                   }, Mode::outline}}},
      {"trash", {{[](cairo_t* cr) { polygon(cr, {{0.22, 0.28}, {0.78, 0.28}, {0.72, 0.94}, {0.28, 0.94}}); },
                  Mode::outline},
                 {[](cairo_t* cr) {
                    line(cr, 0.12, 0.2, 0.88, 0.2);
                    line(cr, 0.38, 0.2, 0.4, 0.08);
                    // Goes on from the end of the line before, so the handle is one stroke with
                    // rounded joins.
                    cairo_line_to(cr, 0.6, 0.08);
                    cairo_line_to(cr, 0.62, 0.2);
                  }, Mode::stroke}}},
      {"bubble.left", {{[](cairo_t* cr) {
                          roundedRect(cr, 0.06, 0.1, 0.88, 0.62, 0.16);
                          polygon(cr, {{0.22, 0.66}, {0.16, 0.92}, {0.44, 0.7}});
                        }, Mode::outline}}},
      {"speaker", {{[](cairo_t* cr) {
                      polygon(cr, {{0.08, 0.36}, {0.28, 0.36}, {0.52, 0.14}, {0.52, 0.86}, {0.28, 0.64},
                                   {0.08, 0.64}});
                    }, Mode::outline}}},
      {"speaker.wave.2", {{[](cairo_t* cr) {
                             polygon(cr, {{0.04, 0.36}, {0.22, 0.36}, {0.44, 0.14}, {0.44, 0.86}, {0.22, 0.64},
                                          {0.04, 0.64}});
                           }, Mode::outline},
                          {[](cairo_t* cr) {
                             cairo_new_sub_path(cr);
                             cairo_arc(cr, 0.46, 0.5, 0.2, -M_PI / 4, M_PI / 4);
                             // Keeps the second wave from being joined to the end of the first.
                             cairo_new_sub_path(cr);
                             cairo_arc(cr, 0.46, 0.5, 0.38, -M_PI / 4, M_PI / 4);
                           }, Mode::stroke}}},
      {"lock", {{[](cairo_t* cr) { roundedRect(cr, 0.18, 0.44, 0.64, 0.5, 0.08); }, Mode::outline},
                {[](cairo_t* cr) {
                   cairo_move_to(cr, 0.3, 0.44);
                   // From pi to 2 pi the arc passes over the top with y down. cairo_arc() first
                   // draws a line from the current point to the arc's start at (0.3, 0.3), which
                   // makes the left leg; the line after it makes the right one.
                   cairo_arc(cr, 0.5, 0.3, 0.2, M_PI, 2 * M_PI);
                   cairo_line_to(cr, 0.7, 0.44);
                 }, Mode::stroke}}},
      {"envelope", {{[](cairo_t* cr) { roundedRect(cr, 0.06, 0.2, 0.88, 0.6, 0.06); }, Mode::outline},
                    {[](cairo_t* cr) {
                       // An inner part: drawn as a line on the plain envelope, cut through the
                       // filled one.
                       cairo_move_to(cr, 0.1, 0.26);
                       cairo_line_to(cr, 0.5, 0.56);
                       cairo_line_to(cr, 0.9, 0.26);
                     }, Mode::stroke, true}}},
      {"person", {{[](cairo_t* cr) {
                     circle(cr, 0.5, 0.28, 0.18);
                     cairo_new_sub_path(cr);
                     // The upper half of a circle around y = 0.94, so the shoulders peak at 0.58,
                     // below the head that ends at 0.46. Closing the path draws the flat base.
                     cairo_arc(cr, 0.5, 0.94, 0.36, M_PI, 2 * M_PI);
                     cairo_close_path(cr);
                   }, Mode::outline}}},
      {"clock", {{[](cairo_t* cr) { circle(cr, 0.5, 0.5, 0.42); }, Mode::outline},
                 {[](cairo_t* cr) {
                    line(cr, 0.5, 0.5, 0.5, 0.24);
                    line(cr, 0.5, 0.5, 0.68, 0.6);
                  }, Mode::stroke, true}}},
  });
}

// Marks and signs.
void addMarks(std::map<std::string, Shape>& table) {
  // Parts that are only stroked or only filled give a name no ".fill" variant, as with "plus" and
  // "exclamationmark".
  table.insert({
      {"checkmark", {{[](cairo_t* cr) {
                        cairo_move_to(cr, 0.14, 0.54);
                        cairo_line_to(cr, 0.4, 0.8);
                        cairo_line_to(cr, 0.88, 0.22);
                      }, Mode::stroke}}},
      {"xmark", {{[](cairo_t* cr) {
                    line(cr, 0.2, 0.2, 0.8, 0.8);
                    line(cr, 0.8, 0.2, 0.2, 0.8);
                  }, Mode::stroke}}},
      {"plus", {{[](cairo_t* cr) {
                   line(cr, 0.5, 0.14, 0.5, 0.86);
                   line(cr, 0.14, 0.5, 0.86, 0.5);
                 }, Mode::stroke}}},
      {"minus", {{[](cairo_t* cr) { line(cr, 0.14, 0.5, 0.86, 0.5); }, Mode::stroke}}},
      {"magnifyingglass", {{[](cairo_t* cr) {
                              circle(cr, 0.42, 0.42, 0.28);
                              // (0.62, 0.62) is about 0.283 from the centre of the lens, so the
                              // handle starts on its edge of radius 0.28.
                              line(cr, 0.62, 0.62, 0.9, 0.9);
                            }, Mode::stroke}}},
      {"power", {{[](cairo_t* cr) {
                    cairo_new_sub_path(cr);
                    // The arc leaves out 0.6 radians on each side of the top, a gap of about 69
                    // degrees through which the bar passes.
                    cairo_arc(cr, 0.5, 0.55, 0.34, -M_PI / 2 + 0.6, 3 * M_PI / 2 - 0.6);
                    line(cr, 0.5, 0.08, 0.5, 0.5);
                  }, Mode::stroke}}},
      {"sun.max", {{[](cairo_t* cr) { circle(cr, 0.5, 0.5, 0.2); }, Mode::outline},
                   {[](cairo_t* cr) {
                      for (int i = 0; i < 8; i++) {
                        double angle = i * M_PI / 4;
                        // Eight rays, 45 degrees apart, from radius 0.31 to 0.45. The disc ends at
                        // 0.2, which leaves a clear ring before line widths are counted.
                        line(cr, 0.5 + 0.31 * cos(angle), 0.5 + 0.31 * sin(angle), 0.5 + 0.45 * cos(angle),
                             0.5 + 0.45 * sin(angle));
                      }
                    }, Mode::stroke}}},
      {"globe", {{[](cairo_t* cr) { circle(cr, 0.5, 0.5, 0.42); }, Mode::outline},
                 {[](cairo_t* cr) {
                    // The scale turns the unit circle into an ellipse for the meridian. It is
                    // undone before anything is stroked, since a pen under this scale would be
                    // wider one way than the other.
                    cairo_save(cr);
                    cairo_translate(cr, 0.5, 0.5);
                    cairo_scale(cr, 0.18, 0.42);
                    circle(cr, 0, 0, 1);
                    cairo_restore(cr);
                    line(cr, 0.08, 0.5, 0.92, 0.5);
                  }, Mode::stroke, true}}},
      {"exclamationmark", {{[](cairo_t* cr) { exclamation(cr, 0.06, 0.94, 0.2); }, Mode::fill}}},
      {"exclamationmark.circle", {{[](cairo_t* cr) { circle(cr, 0.5, 0.5, 0.42); }, Mode::outline},
                                  {[](cairo_t* cr) { exclamation(cr, 0.24, 0.76, 0.12); }, Mode::fill, true}}},
      {"info.circle", {{[](cairo_t* cr) { circle(cr, 0.5, 0.5, 0.42); }, Mode::outline},
                       {[](cairo_t* cr) {
                          circle(cr, 0.5, 0.3, 0.065);
                          roundedRect(cr, 0.44, 0.42, 0.12, 0.34, 0.04);
                        }, Mode::fill, true}}},
  });
}

// Built on the first call and constant from then on, so the pointers shapeOf() returns stay valid.
const std::map<std::string, Shape>& shapes() {
  static const std::map<std::string, Shape> table = [] {
    std::map<std::string, Shape> all;
    addFigures(all);
    addObjects(all);
    addMarks(all);
    return all;
  }();
  return table;
}

// The shape of a name, and whether it is the ".fill" variant.
const Shape* shapeOf(const std::string& name, bool* filled) {
  const auto& table = shapes();
  *filled = false;
  // The exact name goes first, and leaves the variant flag false.
  if (auto it = table.find(name); it != table.end()) return &it->second;
  if (!name.ends_with(".fill")) return nullptr;
  // Drops the five characters of ".fill": "gear.fill" finds "gear" and sets the flag, while
  // "plus.fill" finds "plus", has no outline part and ends as unknown.
  auto it = table.find(name.substr(0, name.size() - 5));
  if (it == table.end()) return nullptr;
  for (const Part& part : it->second)
    if (part.mode == Mode::outline) *filled = true;
  return *filled ? &it->second : nullptr;  // only shapes with an outline have a filled variant
}

// Line width in the unit square for a weight of -1 (ultralight) to 1 (black).
double lineWidthOf(const Symbol& symbol) { return 0.09 + 0.08 * std::clamp(symbol.weight.value_or(0.0), -1.0, 1.0); }

// Draws one symbol into the unit square already set up by the caller.
void drawShape(cairo_t* cr, const Shape& shape, bool filled, double lineWidth, double rim, Ink ink) {
  // The filled variant is drawn as a group, so that its inner parts cut
  // through the fill and the rim alike.
  if (filled) cairo_push_group(cr);
  // Even-odd filling leaves an outline inside another one empty, which opens the hole of the gear.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // These two rules decide each part's treatment: fills() picks filling over stroking, and cuts()
  // marks inner parts, which remove ink only in the filled variant.
  auto fills = [&](const Part& part) { return part.mode == Mode::fill || (part.mode == Mode::outline && filled); };
  auto cuts = [&](const Part& part) { return filled && part.inner; };
  if (ink == Ink::rimmed) {
    // The rim first: every part stroked wider in a dark, half-clear colour.
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    for (const Part& part : shape) {
      // No rim for a part that will be cut out, as it would darken the ink around the opening.
      if (cuts(part)) continue;
      cairo_new_path(cr);
      part.path(cr);
      // A stroke lies half on each side of its path, so twice the rim leaves one rim showing
      // outside. A filled part covers the inner half itself; a stroked part needs its own line
      // width on top.
      cairo_set_line_width(cr, (fills(part) ? 0 : lineWidth) + 2 * rim);
      cairo_stroke(cr);
    }
    cairo_set_source_rgb(cr, 0.94, 0.94, 0.94);
  } else {
    cairo_set_source_rgb(cr, 0.16, 0.16, 0.16);
  }
  for (const Part& part : shape) {
    cairo_new_path(cr);
    // Stroking and filling use up the path, so it is built anew after the rim pass.
    part.path(cr);
    cairo_set_line_width(cr, lineWidth);
    // CLEAR is used only when filled is set, and so always inside the group. It opens the symbol
    // without erasing what the caller had already drawn beneath.
    cairo_set_operator(cr, cuts(part) ? CAIRO_OPERATOR_CLEAR : CAIRO_OPERATOR_OVER);
    if (fills(part)) cairo_fill(cr);
    else cairo_stroke(cr);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  if (!filled) return;
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
}

void drawSymbol(cairo_t* cr, const Symbol& symbol, double x, double y, double size, Ink ink) {
  bool filled = false;
  const Shape* shape = shapeOf(symbol.name, &filled);
  // An unknown name or a size that is not positive draws nothing.
  if (!shape || size <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // Line widths now count in units of the symbol's size, so the limits are divided by it and 1.0 /
  // size is a rim one unit wide. At size 16 the minimum of 0.1 beats the normal 0.09; at 32 it is
  // 0.05 and the normal width holds.
  cairo_scale(cr, size, size);
  // Thin strokes vanish at panel sizes: at least 1.6 pixels.
  drawShape(cr, *shape, filled, std::max(lineWidthOf(symbol), 1.6 / size), 1.0 / size, ink);
  cairo_restore(cr);
}

double pointSizeOf(const Symbol& symbol) { return symbol.pointSize.value_or(kDefaultPointSize); }

// Cairo's pixels are native 32-bit words with colours multiplied by alpha. The result is plain
// colours as bytes in the order alpha, red, green, blue, whatever the machine's byte order.
Pixmap pixmapOfSurface(cairo_surface_t* surface) {
  // Needed before reading the pixels directly, so that pending drawing has reached them.
  cairo_surface_flush(surface);
  Pixmap pixmap;
  pixmap.width = cairo_image_surface_get_width(surface);
  pixmap.height = cairo_image_surface_get_height(surface);
  // Rows may be padded, so they are stepped by the stride and not by width * 4.
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  pixmap.argb.reserve(size_t(pixmap.width * pixmap.height * 4));
  for (int row = 0; row < pixmap.height; row++)
    for (int column = 0; column < pixmap.width; column++) {
      uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + row * stride + column * 4);
      uint32_t alpha = pixel >> 24;
      auto channel = [&](int shift) {
        uint32_t value = (pixel >> shift) & 0xFF;
        // Undoes the multiplication with rounding: value 64 at alpha 128 gives (64 * 255 + 64) /
        // 128 = 128. Clear pixels give 0, which also avoids dividing by zero.
        return char(alpha ? std::min<uint32_t>(255, (value * 255 + alpha / 2) / alpha) : 0);
      };
      pixmap.argb.push_back(char(alpha));
      pixmap.argb.push_back(channel(16));
      pixmap.argb.push_back(channel(8));
      pixmap.argb.push_back(channel(0));
    }
  return pixmap;
}

}  // namespace

bool knowsSymbol(const std::string& name) {
  bool filled = false;
  return shapeOf(name, &filled) != nullptr;
}

std::vector<std::string> knownSymbols() {
  std::vector<std::string> names;
  for (const auto& [name, shape] : shapes()) {
    names.push_back(name);
    bool outlined = false;
    // The same rule as in shapeOf(), so every name listed here is one that knowsSymbol() accepts.
    // Change both together.
    for (const Part& part : shape) outlined = outlined || part.mode == Mode::outline;
    if (outlined) names.push_back(name + ".fill");
  }
  return names;
}

// Square without a badge. A badge adds 0.45 of its own size: base 16, badge 10 and height 32 scale
// by 2 and give 32 + 0.45 * 10 * 2 = 41.
double imageWidth(const Image& image, double height) {
  if (!image.badge) return height;
  double scale = height / pointSizeOf(image.symbol);
  return height + 0.45 * pointSizeOf(*image.badge) * scale;
}

void drawImage(cairo_t* cr, const Image& image, double x, double y, double height, Ink ink) {
  if (!image.badge) return drawSymbol(cr, image.symbol, x, y, height, ink);
  // In points, as the composition is described: the base at its own size,
  // the badge at the bottom right, with a clear halo 1.5 points wider.
  double base = pointSizeOf(image.symbol), badge = pointSizeOf(*image.badge);
  double scale = height / base, width = base + 0.45 * badge;
  // A separate layer, because the halo is made by clearing: done on the target itself, it would
  // erase what lies behind the image too. The size is rounded up so that no edge is lost.
  cairo_surface_t* layer = cairo_surface_create_similar_image(cairo_get_target(cr), CAIRO_FORMAT_ARGB32,
                                                              int(std::ceil(width * scale)), int(std::ceil(height)));
  cairo_t* lc = cairo_create(layer);
  cairo_scale(lc, scale, scale);
  drawSymbol(lc, image.symbol, 0, 0, base, ink);
  cairo_set_operator(lc, CAIRO_OPERATOR_CLEAR);
  cairo_save(lc);
  cairo_translate(lc, width - badge / 2, base - badge / 2);
  // Draws a unit circle under a scale that gives it radius badge / 2 + 1.5, or 6.5 points for a
  // badge of 10. The path survives the restore, so it is filled under the layer's own scale.
  cairo_scale(lc, badge / 2 + 1.5, badge / 2 + 1.5);
  cairo_arc(lc, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(lc);
  cairo_fill(lc);
  // Back to normal drawing, or the badge would clear pixels instead of painting them.
  cairo_set_operator(lc, CAIRO_OPERATOR_OVER);
  drawSymbol(lc, *image.badge, width - badge, base - badge, badge, ink);
  cairo_destroy(lc);
  cairo_set_source_surface(cr, layer, x, y);
  cairo_paint(cr);
  // The target's source holds its own reference to the layer, so this one can go.
  cairo_surface_destroy(layer);
}

Pixmap pixmapOf(const Image& image, int height) {
  // Rounded up to whole pixels; the drawing below is centred in what that leaves.
  int width = int(std::ceil(imageWidth(image, height)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // A small margin keeps the rim inside the pixmap.
  double margin = std::max(1.0, height / 16.0);
  // The margin comes off both sides: height 32 has a margin of 2 and draws at 28, height 16 has 1
  // and draws at 14.
  double inner = height - 2 * margin;
  drawImage(cr, image, (width - imageWidth(image, inner)) / 2, margin, inner, Ink::rimmed);
  cairo_destroy(cr);
  Pixmap pixmap = pixmapOfSurface(surface);
  cairo_surface_destroy(surface);
  return pixmap;
}

Pixmap pixmapOfTitle(const std::string& title, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, height, height);
  cairo_t* cr = cairo_create(surface);
  // Takes the first character whole: continuation bytes of UTF-8 have 10 as their top bits, so a
  // two-byte letter gives length 2. An empty title gives length 0 and a pixmap without ink.
  size_t length = title.empty() ? 0 : 1;
  while (length < title.size() && (static_cast<unsigned char>(title[length]) & 0xC0) == 0x80) length++;
  std::string first = title.substr(0, length);
  useFont(cr, height * 0.8, true);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, first.c_str(), &extents);
  // Centres the ink and not the advance box: the bearings are the offset from the text origin to
  // the ink's corner, so they are taken off again.
  cairo_move_to(cr, (height - extents.width) / 2 - extents.x_bearing, (height - extents.height) / 2 - extents.y_bearing);
  cairo_text_path(cr, first.c_str());
  cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
  // Half of the stroke falls outside the letter: at height 32 it is 4 wide and shows a rim of 2.
  // Below height 16 the minimum of 2 applies.
  cairo_set_line_width(cr, std::max(2.0, height / 8.0));
  // Keeps the path for the fill, which then covers the inner half of the stroke.
  cairo_stroke_preserve(cr);
  cairo_set_source_rgb(cr, 0.94, 0.94, 0.94);
  cairo_fill(cr);
  cairo_destroy(cr);
  Pixmap pixmap = pixmapOfSurface(surface);
  cairo_surface_destroy(surface);
  return pixmap;
}

// Draws at the full height with no margin, unlike pixmapOf().
std::string pngOf(const Image& image, int height) {
  int width = int(std::ceil(imageWidth(image, height)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  drawImage(cr, image, 0, 0, height, Ink::rimmed);
  cairo_destroy(cr);
  std::string bytes;
  // Cairo hands over the encoded data in pieces during this call, and each is appended in turn, so
  // a pointer to the local string is enough.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  cairo_surface_destroy(surface);
  return bytes;
}

}  // namespace desktop::x11
