#pragma once
// Synthetic keyboard and mouse input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop_backend/common.hpp"

namespace qn::desktop_backend {

// Keys by our own codes (the values follow the common virtual-key numbering).
enum class KeyCode : std::uint16_t {
  backspace = 0x08, tab = 0x09, enter = 0x0D, shift = 0x10, control = 0x11, alt = 0x12, escape = 0x1B,
  space = 0x20, page_up = 0x21, page_down = 0x22, end = 0x23, home = 0x24, left = 0x25, up = 0x26,
  right = 0x27, down = 0x28, insert = 0x2D, del = 0x2E, meta = 0x5B, f1 = 0x70,  // f1 .. f24 = 0x70 .. 0x87
};
struct Key {
  std::uint16_t code = 0;
  bool extended = false;
  friend bool operator==(const Key&, const Key&) = default;
};

// One synthetic input event.
struct InputEvent {
  enum class Kind { mouse_down, mouse_up, key_down, key_up, char_down, char_up };
  Kind kind = Kind::mouse_down;
  Key key;                 // key_down, key_up
  std::uint16_t unit = 0;  // char_down, char_up: one UTF-16 code unit
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// The key of the keyboard layout that produces a character.
struct LayoutKey {
  std::uint16_t code = 0;
  bool shift = false;
};

class Input {
 public:
  virtual ~Input() = default;
  virtual Result<void, Fault> move_cursor(std::int32_t x, std::int32_t y) = 0;
  // Sends all events in one go; answers how many went through.
  virtual std::size_t send(const std::vector<InputEvent>& events) = 0;
  virtual std::string last_input_error() = 0;
  virtual std::uint32_t double_click_ms() = 0;
  virtual std::optional<LayoutKey> key_for_char(char32_t c) = 0;
  // While held, the display serves no other program: what the worker reads
  // of the windows and the focus stays true until the input that follows
  // has gone. Held for one batch of input at most, and always released
  // (holds nest).
  virtual void hold_display() = 0;
  virtual void release_display() = 0;
};

}  // namespace qn::desktop_backend
