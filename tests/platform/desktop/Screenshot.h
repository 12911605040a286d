// The root window of a test's X session as imagemagick's import sees it.
// Header only; link cairo.
#pragma once

#include <cstdint>
#include <string>

#include <cairo.h>

#include "tests/platform/desktop/XSession.h"

namespace test_support {

class Screenshot {
 public:
  explicit Screenshot(XSession& session) {
    std::string path = session.folder() / "screen.png";
    if (session.run({"import", "-window", "root", path}) == 0)
      surface_ = cairo_image_surface_create_from_png(path.c_str());
  }
  ~Screenshot() {
    if (surface_) cairo_surface_destroy(surface_);
  }
  bool ok() const { return surface_ && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  // The brightness (0 to 255, the mean of red, green and blue) of a pixel.
  int brightness(int x, int y) const {
    if (!ok()) return -1;
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface_) + x * 4);
    return int(((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF)) / 3;
  }
  // How many pixels of a rectangle are brighter than `threshold`.
  int brighter(int x, int y, int width, int height, int threshold) const {
    int count = 0;
    for (int j = y; j < y + height; j++)
      for (int i = x; i < x + width; i++) count += brightness(i, j) > threshold;
    return count;
  }

 private:
  cairo_surface_t* surface_ = nullptr;
};

}  // namespace test_support
