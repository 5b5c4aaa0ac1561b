#pragma once
// What every part of the desktop worker shares: the failure of an operation
// (the protocol's Failure), the worker's timings and its text helpers.
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "desktop/protocol.hpp"
#include "desktop_backend/parts.hpp"

namespace qn::worker {

namespace backend = qn::desktop_backend;
using qn::desktop::Failure;

// A failure of the desktop as an answer of kind error with the system's text.
inline Failure error_of(const backend::Fault& f) { return Failure::error(f.text); }

using std::chrono::milliseconds;

// The waits of the worker; tests shorten them or run them on the model's clock.
struct Timings {
  milliseconds toggle_wait{500};   // a toggle's new state must show within this
  milliseconds toggle_step{50};
  milliseconds start_wait{30000};  // a started app's window must come within this
  milliseconds start_step{200};
  milliseconds close_wait{3000};   // closed windows must go within this
  milliseconds close_step{100};
  milliseconds focus_wait{1000};   // the foreground must change within this
  milliseconds focus_step{25};
  milliseconds start_settle{300};  // pause after a start, before the answer
  milliseconds raise_settle{250};  // a window raised for a capture repaints within this
  milliseconds app_cache{60000};   // the app list is reused for this long
  milliseconds drag_step{15};
  milliseconds type_pause{5};
};

// Text helpers (UTF-8; invalid input read lossily).
namespace text {
// Unicode white space removed at both ends.
std::string trim(std::string_view s);
// The words of `s` (runs between Unicode white space) joined by one blank.
std::string collapse_whitespace(std::string_view s);
// Full Unicode lower-casing (final sigma included).
std::string lower(std::string_view s);
// Case-insensitive containment under full lower-casing; an empty needle matches.
bool text_matches(std::string_view text, std::string_view needle);
// ASCII letters lower-cased, everything else unchanged.
std::string lower_ascii(std::string_view s);
bool iequal_ascii(std::string_view a, std::string_view b);
// The first `n` characters of `s`.
std::string first_chars(std::string_view s, std::size_t n);
// The text as a quoted string with the usual escapes ("a\"b").
std::string quote(std::string_view s);
}  // namespace text

}  // namespace qn::worker
