#include "desktop_backend/capture_x11.hpp"

#include "desktop_backend/x11_display.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <cstring>

namespace qn::desktop_backend {

namespace {

// An image's pixels as blue, green, red, alpha (255). An image of a pixmap
// carries no colour masks: those of the visual it was drawn with are given.
Pixels pixels_of(XImage* img, const Visual* visual) {
  if (img->red_mask == 0 && img->green_mask == 0 && img->blue_mask == 0 && visual != nullptr) {
    img->red_mask = visual->red_mask;
    img->green_mask = visual->green_mask;
    img->blue_mask = visual->blue_mask;
  }
  Pixels p;
  p.width = static_cast<std::uint32_t>(img->width);
  p.height = static_cast<std::uint32_t>(img->height);
  p.bgra.resize(static_cast<std::size_t>(p.width) * p.height * 4);
  const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
                      img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::uint8_t* dst = p.bgra.data() + static_cast<std::size_t>(y) * p.width * 4;
    if (direct) {
      std::memcpy(dst, img->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(img->bytes_per_line),
                  static_cast<std::size_t>(p.width) * 4);
      for (std::uint32_t x = 0; x < p.width; ++x) dst[x * 4 + 3] = 255;
      continue;
    }
    auto channel = [](unsigned long px, unsigned long mask) -> std::uint8_t {
      if (mask == 0) return 0;
      int shift = 0;
      while (((mask >> shift) & 1UL) == 0) ++shift;
      const unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((px & mask) >> shift) * 255 / max);
    };
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const unsigned long px = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
      dst[x * 4] = channel(px, img->blue_mask);
      dst[x * 4 + 1] = channel(px, img->green_mask);
      dst[x * 4 + 2] = channel(px, img->red_mask);
      dst[x * 4 + 3] = 255;
    }
  }
  return p;
}

// The pixels of an area of the size of `area` at (x, y) of a drawable drawn
// with `visual` (null: the image knows its colours); the error names `what`.
Result<Pixels, Fault> read_drawable(Display* dpy, Drawable d, const Visual* visual, int x, int y, Box area,
                              const char* what) {
  const int before = x11_error_count();
  XImage* img = XGetImage(dpy, d, x, y, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                          AllPlanes, ZPixmap);
  XSync(dpy, False);
  if (img == nullptr || x11_error_count() != before) {
    if (img != nullptr) XDestroyImage(img);
    return Fault::failed(what);
  }
  Pixels p = pixels_of(img, visual);
  XDestroyImage(img);
  return p;
}

}  // namespace

X11Capture::X11Capture(X11Display& x) : x_(x) {
  int event = 0, error = 0, major = 0, minor = 2;
  if (XCompositeQueryExtension(x_.dpy, &event, &error) == 0) return;
  if (XCompositeQueryVersion(x_.dpy, &major, &minor) == 0 || (major == 0 && minor < 2)) return;
  const int before = x11_error_count();
  XCompositeRedirectSubwindows(x_.dpy, x_.root, CompositeRedirectAutomatic);
  XSync(x_.dpy, False);
  composite_ = x11_error_count() == before;
}

X11Capture::~X11Capture() {
  if (!composite_) return;
  XCompositeUnredirectSubwindows(x_.dpy, x_.root, CompositeRedirectAutomatic);
  XSync(x_.dpy, False);
}

Result<Pixels, Fault> X11Capture::capture(WindowId w, Box area) {
  if (composite_) return capture_window_pixels(w, area);
  return read_drawable(x_.dpy, x_.root, nullptr, area.x, area.y, area, "the screen could not be read");
}

// The window's part of its top-level window's own pixels (the child of the
// root that holds it: its frame under a window manager).
Result<Pixels, Fault> X11Capture::capture_window_pixels(WindowId id, Box area) {
  Display* dpy = x_.dpy;
  const int before = x11_error_count();
  Window top = static_cast<Window>(id);
  for (int up = 0; up < 64; ++up) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, top, &root, &parent, &kids, &n) == 0) return Fault::gone("the window is gone");
    if (kids != nullptr) XFree(kids);
    if (parent == root || parent == 0) break;
    top = parent;
  }
  XWindowAttributes a{};
  if (XGetWindowAttributes(dpy, top, &a) == 0) return Fault::gone("the window is gone");
  if (a.map_state != IsViewable) return Fault::failed("the window is not shown");
  int tx = 0, ty = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, top, x_.root, 0, 0, &tx, &ty, &child);
  // The window's pixels as they stand now; they hold its border too.
  const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, top);
  XSync(dpy, False);
  if (x11_error_count() != before) {
    if (pixmap != 0) XFreePixmap(dpy, pixmap);
    return Fault::failed("the window's pixels could not be read");
  }
  auto p = read_drawable(dpy, pixmap, a.visual, area.x - tx + a.border_width, area.y - ty + a.border_width, area,
                         "the window's pixels could not be read");
  XFreePixmap(dpy, pixmap);
  XSync(dpy, False);
  return p;
}

}  // namespace qn::desktop_backend
