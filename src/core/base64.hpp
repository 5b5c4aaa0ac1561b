#pragma once
// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qn {

// Encodes bytes; the result's length is a multiple of four.
std::string base64_encode(std::string_view bytes);

// Decodes the canonical padded form only. Refused, with an error naming the
// fault: a length that is not a multiple of four, a character outside the
// alphabet (white space included), "=" anywhere but in the last two places,
// and unused bits of the last character that are not zero.
Result<std::string> base64_decode(std::string_view text);

}  // namespace qn
