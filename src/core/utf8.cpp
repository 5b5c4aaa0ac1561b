#include "core/utf8.hpp"

#include <cstdint>

namespace qn::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Reads one sequence starting at text[i] (a byte >= 0x80). Returns the number
// of bytes of a well-formed sequence, or 0 with `bad` set to the length of the
// maximal ill-formed subpart to replace (at least 1).
std::size_t decode_one(std::string_view text, std::size_t i, std::size_t& bad) noexcept {
  const auto b = static_cast<std::uint8_t>(text[i]);
  std::size_t need = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2;
    lower = 0xA0;  // no overlongs
  } else if (b == 0xED) {
    need = 2;
    upper = 0x9F;  // no surrogates
  } else if (b >= 0xE1 && b <= 0xEF) {
    need = 2;
  } else if (b == 0xF0) {
    need = 3;
    lower = 0x90;  // no overlongs
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3;
    upper = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;  // continuation byte, C0, C1 or F5..FF
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= text.size()) {
      bad = j - i;
      return 0;
    }
    const auto c = static_cast<std::uint8_t>(text[j]);
    if (c < lower || c > upper) {
      bad = j - i;  // the offending byte is not part of the subpart
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::size_t valid_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = decode_one(text, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

bool is_valid(std::string_view text) noexcept { return valid_prefix(text) == text.size(); }

std::string lossy(std::string_view text) {
  std::string out;
  std::size_t run = 0;  // start of the pending well-formed run
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = decode_one(text, i, bad);
    if (n != 0) {
      i += n;
      continue;
    }
    if (out.empty()) out.reserve(text.size() + 8);
    out.append(text.substr(run, i - run));
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  if (run == 0) return std::string(text);
  out.append(text.substr(run));
  return out;
}

std::size_t cut_point(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text.size();
  std::size_t i = 0;
  while (i < max_bytes) {
    std::size_t n = 1;
    if (static_cast<std::uint8_t>(text[i]) >= 0x80) {
      std::size_t bad = 0;
      n = decode_one(text, i, bad);
      if (n == 0) n = bad;  // ill-formed bytes may be cut anywhere
      else if (i + n > max_bytes) break;
    }
    i += n;
  }
  return i < max_bytes ? i : max_bytes;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace qn::utf8
