#pragma once
// Full Unicode case mapping (ICU, root locale) and normalisation for code that cannot include
// ICU's headers itself. Input that is not valid UTF-8 is decoded lossily.
#include <string>
#include <string_view>

namespace qn::unicode {

// The full lower-case mapping of `text` ("İ" gives "i̇", "ẞ" gives "ß").
std::string to_lower(std::string_view text);

// The full upper-case mapping of `text` ("ß" gives "SS", "ı" gives "I"), as
// a page's toUpperCase() and CSS make it.
std::string to_upper(std::string_view text);

// The canonical composition (NFC) and decomposition (NFD) of `text`: a
// browser composes a host name before it encodes it ("u" and a combining
// diaeresis become "ü").
std::string to_nfc(std::string_view text);
std::string to_nfd(std::string_view text);

}  // namespace qn::unicode
