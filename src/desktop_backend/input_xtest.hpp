#pragma once
// Input on an X display: keys and buttons with XTest; a character the
// keyboard layout has no key for is typed through a spare key code mapped
// for it, given back when the input ends.
#include <memory>

#include "desktop_backend/input.hpp"

namespace qn::desktop_backend {

struct X11Display;

class XTestInput : public Input {
 public:
  explicit XTestInput(X11Display& x);
  // Releases every key and button this connection holds down.
  ~XTestInput() override;
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  Result<void, Fault> move_cursor(std::int32_t x, std::int32_t y) override;
  std::size_t send(const std::vector<InputEvent>& events) override;
  std::string last_input_error() override;
  // The desktop's double-click time (its XSETTINGS Net/DoubleClickTime), read
  // at each call so a change of the setting applies at once; else 400 ms.
  std::uint32_t double_click_ms() override;
  std::optional<LayoutKey> key_for_char(char32_t c) override;
  // Grabs the X server for this connection (and lets it go at the last release).
  void hold_display() override;
  void release_display() override;

  struct Impl;

 private:
  X11Display& x_;
  std::unique_ptr<Impl> impl_;
  int holds_ = 0;
};

}  // namespace qn::desktop_backend
