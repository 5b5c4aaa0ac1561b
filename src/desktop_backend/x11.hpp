#pragma once
// The desktop of an X11 session on Linux: windows, pixels and input through
// Xlib (EWMH properties where a window manager keeps them, XTest for input),
// the accessibility tree through the accessibility bus (libatspi), text
// recognition through Tesseract, processes from /proc and the apps of the
// desktop entries. The parts keep their libraries' headers in their own
// sources.
#include <string_view>

#include "desktop_backend/parts.hpp"

namespace qn::desktop_backend {

// The desktop of the X display in DISPLAY with its accessibility bus; the
// text of kNoDesktopHere (or another "not available on this system: ...")
// when there is none.
Result<std::unique_ptr<Backend>, std::string> open_x11();

// The text of a process without an X display to drive.
inline constexpr std::string_view kNoDesktopHere =
    "desktop automation is not available on this system (no DISPLAY; it needs an X11 session with its "
    "accessibility bus)";

}  // namespace qn::desktop_backend
