#pragma once
// Unicode character properties (ICU), for code that cannot include ICU's
// headers itself: components that build against SpiderMonkey see its bundled
// ICU headers first, whose versioned symbols the system ICU does not export.
#include <string_view>

namespace qn::unicode {

// Unicode's White_Space property.
bool is_white_space(char32_t cp) noexcept;

// Unicode's Alphabetic property.
bool is_alphabetic(char32_t cp) noexcept;

// True for the numeric general categories Nd, Nl and No.
bool is_numeric(char32_t cp) noexcept;

// `text` without Unicode White_Space at either end (ill-formed bytes are not
// white space).
std::string_view trim_white(std::string_view text) noexcept;

}  // namespace qn::unicode
