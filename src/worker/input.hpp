#pragma once
// Synthetic keyboard and mouse input: clicks, drags, key chords and text.
#include <string_view>
#include <vector>

#include "worker/context.hpp"

namespace qn::worker::input {

// Sends the events in one go; a partial insert fails (after releasing every
// key and button whose press went through).
Result<void, Failure> send_inputs(Worker& w, const std::vector<backend::InputEvent>& events);

// Input for the open app, and only for it. Each batch of events goes with the
// display held (no other program is served between the check and the events):
// keys only while the keyboard focus is on one of the app's windows, a press
// of the button only where the topmost window shown at the point is the
// app's (a drag: at both of its ends). Otherwise nothing more is sent and the
// failure names the window in the way.
Result<void, Failure> click(Worker& w, std::int32_t x, std::int32_t y, std::uint32_t count);
Result<void, Failure> drag(Worker& w, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);

// A parsed key chord: modifiers in the order written, then the key. `text`
// is set when the chord is a single printable character typed as text.
struct Chord {
  std::vector<backend::Key> keys;
  std::optional<std::string> text;
};
Result<Chord, Failure> parse_chord(Worker& w, std::string_view key);
Result<void, Failure> press(Worker& w, std::string_view key);
// The events that type a text (CR skipped, LF as Enter, UTF-16 units).
std::vector<backend::InputEvent> text_events(std::string_view text);
Result<void, Failure> type_text(Worker& w, std::string_view text);

inline constexpr std::size_t kTypeBatch = 64;

}  // namespace qn::worker::input
