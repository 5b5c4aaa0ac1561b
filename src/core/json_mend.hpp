#pragma once
// Lossy reading of JSON text from outside (the browser, a script's
// JSON.stringify): JSON may escape a lone UTF-16 surrogate ("\udc00"), which
// no UTF-8 string can hold, and a peer may send bytes that are not UTF-8. The
// strict reader refuses the whole text for either; mend() gives the text with
// each such part replaced by U+FFFD, so that it can be read again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn::json_mend {

// `text` with every ill-formed UTF-8 part and every \u escape of a lone
// surrogate replaced by U+FFFD (an escape by the escape "\ufffd"); escaped
// surrogate pairs and every other byte stay as they are. std::nullopt when
// there is nothing to replace.
std::optional<std::string> mend(std::string_view text);

// The id of a DevTools answer whose text cannot be read as JSON: the text
// starts with {"id":N followed by "," or "}" (the browser writes the id
// first). std::nullopt otherwise.
std::optional<std::uint64_t> leading_id(std::string_view text);

}  // namespace qn::json_mend
