#include "stubs/panel-launcher/PanelIcon.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <numbers>
#include <unistd.h>

#include <cairo.h>

namespace panel {

namespace {

struct SurfaceFree {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextFree {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};

constexpr double kPi = std::numbers::pi;

// The system blue, #007AFF.
constexpr double kBlue[] = {0x00 / 255.0, 0x7A / 255.0, 0xFF / 255.0};

void roundedRectangle(cairo_t* cr, double x, double y, double width, double height, double radius) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + width - radius, y + radius, radius, -kPi / 2, 0);
  cairo_arc(cr, x + width - radius, y + height - radius, radius, 0, kPi / 2);
  cairo_arc(cr, x + radius, y + height - radius, radius, kPi / 2, kPi);
  cairo_arc(cr, x + radius, y + radius, radius, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// A speech bubble with three lines of "text" cut out of it, laid out on a
// 768-unit square whose origin is the bubble rectangle's corner.
void drawBubble(cairo_t* cr) {
  cairo_translate(cr, ICON_BUBBLE_X, ICON_BUBBLE_Y);
  cairo_scale(cr, ICON_BUBBLE_SIZE / 768.0, ICON_BUBBLE_SIZE / 768.0);
  cairo_set_source_rgb(cr, kBlue[0], kBlue[1], kBlue[2]);

  // The body spans the full width and is centred vertically together with its tail.
  roundedRectangle(cr, 0, 48, 768, 560, 150);
  cairo_fill(cr);

  // The tail hangs from the lower left edge.
  cairo_move_to(cr, 152, 572);
  cairo_curve_to(cr, 162, 652, 142, 702, 94, 738);
  cairo_curve_to(cr, 192, 728, 272, 682, 322, 592);
  cairo_close_path(cr);
  cairo_fill(cr);

  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  roundedRectangle(cr, 168, 178, 432, 60, 30);
  roundedRectangle(cr, 168, 298, 432, 60, 30);
  roundedRectangle(cr, 168, 418, 304, 60, 30);
  cairo_fill(cr);
}

cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::optional<std::string> renderIcon() {
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ICON_SIZE, ICON_SIZE));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
    // A new image surface is fully transparent; only the bubble is painted.
    drawBubble(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  }
  cairo_surface_flush(surface.get());
  std::string png;
  if (cairo_surface_write_to_png_stream(surface.get(), appendTo, &png) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  if (png.empty()) return std::nullopt;
  return png;
}

bool writeNewFile(const std::string& path, const std::string& bytes, std::string& error) {
  auto fail = [&](int code) {
    error = "could not write " + path + ": " + std::strerror(code);
    return false;
  };
  // O_EXCL refuses any existing name, a dangling symbolic link included.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int code = n < 0 ? errno : EIO;
      close(fd);
      unlink(path.c_str());
      return fail(code);
    }
    done += size_t(n);
  }
  if (close(fd) != 0) {
    int code = errno;
    unlink(path.c_str());
    return fail(code);
  }
  return true;
}

}  // namespace panel
