#pragma once
// Pixels of a window's area.
#include "desktop_backend/common.hpp"

namespace qn::desktop_backend {

class Capture {
 public:
  virtual ~Capture() = default;
  // True when the backend reads the window's own content; false when it
  // reads the screen, so that whatever lies over the window shows (the
  // worker then refuses to capture a covered window).
  virtual bool captures_window_content() = 0;
  // The pixels of `area`, a screen rectangle inside the window.
  virtual Result<Pixels, Fault> capture(WindowId w, Box area) = 0;
};

}  // namespace qn::desktop_backend
