#include "core/case_map.hpp"

#include <unicode/ucasemap.h>

#include <memory>
#include <vector>

#include "core/utf8.hpp"

namespace qn::unicode {

std::string to_lower(std::string_view text) {
  const std::string input = qn::utf8::lossy(text);
  bool ascii = true;
  for (char c : input) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out = input;
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return input;
  std::vector<char> out(input.size() * 3 + 16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                                           static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(status)) return input;
    return std::string(out.data(), static_cast<std::size_t>(n));
  }
  return input;
}

}  // namespace qn::unicode
