#pragma once
// What every part of the desktop backend shares: the failure of a call,
// rectangles of the screen, window handles and pixels.
//
// The desktop of one interactive session, as the desktop worker sees it, is
// a set of small interfaces, one a concern (parts.hpp puts them together):
// the session (session.hpp), the screen and its windows (windows.hpp), the
// processes (processes.hpp), the accessibility tree (accessibility.hpp),
// pixels of a window (capture.hpp), text recognition (recognition.hpp),
// synthetic input (input.hpp), the sources of startable apps
// (app_sources.hpp) and the notification-area icon (tray.hpp), with the
// clock of the worker's waits (core/clock.hpp).
//
// Everything the worker decides (which window, which element, which way to
// click, how a key chord reads) is the worker's own code; these interfaces
// only read and act. A backend answers facts in screen pixels of the virtual
// screen (physical pixels) and texts in UTF-8 (invalid input replaced by
// U+FFFD). Calls come from the worker's request thread, except the tray host
// (its own thread) and TrayHost::post (any thread).
//
// Backends: the X11 session of DISPLAY with its accessibility bus (x11.hpp;
// a system without either answers open_x11() with a clear error) and, in the
// tests, the scripted model desktop of tests/support/model_desktop.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "core/error.hpp"

namespace qn::desktop_backend {

// Why a call into the desktop failed. `gone`: the element or window the call
// was about no longer exists (the control was destroyed). Everything else is
// `failed`, with the system's text.
struct Fault {
  enum class Code { gone, failed };
  Code code = Code::failed;
  std::string text;

  static Fault gone(std::string t) { return Fault{Code::gone, std::move(t)}; }
  static Fault failed(std::string t) { return Fault{Code::failed, std::move(t)}; }
  bool is_gone() const noexcept { return code == Code::gone; }
  friend bool operator==(const Fault&, const Fault&) = default;
};

[[noreturn]] void throw_exception_from_error(const Fault& f, const boost::source_location& loc);

// A rectangle in screen pixels.
struct Box {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// An opaque top-level window handle (never 0).
using WindowId = std::uint64_t;

// Pixels: 4 bytes a pixel (blue, green, red, alpha), rows top to bottom.
struct Pixels {
  std::vector<std::uint8_t> bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace qn::desktop_backend
