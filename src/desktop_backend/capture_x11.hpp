#pragma once
// Pixels of an X display: the screen's pixels with XGetImage, so a window
// shows with whatever lies over it.
#include "desktop_backend/capture.hpp"

namespace qn::desktop_backend {

struct X11Display;

class X11Capture : public Capture {
 public:
  explicit X11Capture(X11Display& x) : x_(x) {}
  bool captures_window_content() override { return false; }
  DResult<Pixels> capture(WindowId w, Box area) override;

 private:
  X11Display& x_;
};

}  // namespace qn::desktop_backend
