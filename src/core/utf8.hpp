#pragma once
// UTF-8 checks and lossy decoding for text that comes from outside (child
// processes, pages, files, the network). Invalid input never throws: each
// maximal ill-formed subpart becomes one U+FFFD, the way browsers decode.
#include <string>
#include <string_view>

namespace qn::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF, no truncated sequences).
bool is_valid(std::string_view text) noexcept;

// The length of the longest prefix of `text` that is well-formed UTF-8: the
// offset of the first byte that is not, or text.size() when all of it is.
std::size_t valid_prefix(std::string_view text) noexcept;

// `text` with every maximal ill-formed subpart replaced by U+FFFD (EF BF BD).
// Well-formed input comes back unchanged.
std::string lossy(std::string_view text);

// The length of the longest prefix of `text`, at most `max_bytes`, that does
// not end inside a well-formed multi-byte sequence. Used to cut text without
// splitting a character.
std::size_t cut_point(std::string_view text, std::size_t max_bytes) noexcept;

// Appends the code point `cp` to `out` in UTF-8 (one to four bytes). The
// caller passes a scalar value (no surrogate, at most U+10FFFF).
void append(std::string& out, char32_t cp);

}  // namespace qn::utf8
