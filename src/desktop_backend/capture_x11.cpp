#include "desktop_backend/capture_x11.hpp"

#include "desktop_backend/x11_display.hpp"

#include <X11/Xutil.h>

#include <cstring>

namespace qn::desktop_backend {

DResult<Pixels> X11Capture::capture(WindowId, Box area) {
  Display* dpy = x_.dpy;
  const int before = x11_error_count();
  XImage* img = XGetImage(dpy, x_.root, area.x, area.y, static_cast<unsigned>(area.width),
                          static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (img == nullptr || x11_error_count() != before) {
    if (img != nullptr) XDestroyImage(img);
    return Fault::failed("the screen could not be read");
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
  XDestroyImage(img);
  return p;
}

}  // namespace qn::desktop_backend
