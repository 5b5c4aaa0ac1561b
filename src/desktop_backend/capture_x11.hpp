#pragma once
// Pixels of an X display. With the Composite extension, every top-level
// window is redirected (automatically: the server still draws the screen as
// before), so each keeps pixels of its own and a window is read from them,
// whatever lies over it; without it, the screen's pixels with XGetImage,
// where a window shows with whatever lies over it.
#include "desktop_backend/capture.hpp"

namespace qn::desktop_backend {

struct X11Display;

class X11Capture : public Capture {
 public:
  explicit X11Capture(X11Display& x);
  ~X11Capture() override;
  X11Capture(const X11Capture&) = delete;
  X11Capture& operator=(const X11Capture&) = delete;

  bool captures_window_content() override { return composite_; }
  Result<Pixels, Fault> capture(WindowId w, Box area) override;

 private:
  Result<Pixels, Fault> capture_window_pixels(WindowId w, Box area);

  X11Display& x_;
  bool composite_ = false;
};

}  // namespace qn::desktop_backend
