#pragma once
// The desktop of an X11 session on Linux, in parts: windows, pixels and input
// through Xlib (EWMH properties where a window manager keeps them, XTest for
// input), the accessibility tree through the accessibility bus (libatspi),
// text recognition through Tesseract, and the apps of the desktop entries.
// Only platform/desktop*.cpp include this; the parts keep their libraries'
// headers in their own sources.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"

namespace qn::platform::desktop::linux_desktop {

using OpenResult = boost::system::result<std::unique_ptr<Desktop>, std::string>;

// The desktop of the X display in DISPLAY with its accessibility bus; an
// error text when there is none ("not available on this system: ...").
OpenResult open();

// ---------------------------------------------------------------------------
// Windows, pixels and input of one X display.
class X11 {
 public:
  static boost::system::result<std::unique_ptr<X11>, std::string> open(const std::string& display_name);
  ~X11();
  X11(const X11&) = delete;
  X11& operator=(const X11&) = delete;

  Box screen();
  // Managed windows (and pop-up menus), top of the stacking order first.
  std::vector<WindowId> windows();
  std::optional<WindowFacts> facts(WindowId w);
  std::optional<WindowId> foreground();
  void restore(WindowId w);
  void activate(WindowId w);
  void close(WindowId w);

  bool captures_window_content();
  DResult<Pixels> capture(WindowId w, Box area);

  DResult<void> move_cursor(std::int32_t x, std::int32_t y);
  std::size_t send(const std::vector<InputEvent>& events);
  std::string last_input_error();
  std::optional<LayoutKey> key_for_char(char32_t c);
  // Releases every key and button this connection holds down.
  void release_all();

  struct Impl;

 private:
  explicit X11(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// The accessibility tree of the session's apps.
class Accessibility {
 public:
  static boost::system::result<std::unique_ptr<Accessibility>, std::string> open();
  ~Accessibility();
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  // The accessible of a top-level window: the app with the window's process
  // id, then its window with the window's title (else its extents).
  DResult<ElementPtr> window_element(const WindowFacts& w);
  DResult<std::vector<ElementPtr>> find_all(const WindowFacts& w, const Condition& c);
  DResult<ElementPtr> subtree(const WindowFacts& w);
  DResult<std::size_t> descendant_count(const WindowFacts& w);

  struct Impl;

 private:
  explicit Accessibility(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The desktop role of an accessibility role (the AtspiRole number); empty
// when none fits (the element reads as "unknown").
std::string_view desktop_role_of(int atspi_role);
// The accessibility roles a desktop role stands for (for searches).
std::vector<int> atspi_roles_of(std::string_view desktop_role);

// ---------------------------------------------------------------------------
// Text recognition with Tesseract's English model.
class Ocr {
 public:
  Ocr();
  ~Ocr();
  Ocr(const Ocr&) = delete;
  Ocr& operator=(const Ocr&) = delete;
  DResult<std::uint32_t> max_dimension();
  DResult<std::vector<OcrLine>> recognize(const Pixels& image);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The factor by which a small image is enlarged before recognition (text of
// a screen is smaller than what the recogniser reads best); 1 for larger ones.
std::uint32_t ocr_upscale(std::uint32_t width, std::uint32_t height);

}  // namespace qn::platform::desktop::linux_desktop
