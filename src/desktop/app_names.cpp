// The comparison key of desktop app names and the allow-list rule.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/case_map.hpp"
#include "core/unicode_props.hpp"
#include "core/utf8.hpp"
#include "desktop/app_names.hpp"

namespace qn::desktop {

namespace {

// The next character of well-formed UTF-8 at `pos`, and its length.
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return {cp, len};
}

bool is_alnum(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  return unicode::is_alphabetic(cp) || unicode::is_numeric(cp);
}

}  // namespace

std::string app_slug(std::string_view name) {
  const std::string text = utf8::lossy(name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [cp, len] = next_char(text, pos);
    // Each character is mapped on its own (a capital sigma is always the
    // medial small sigma); the mapping may give several characters.
    const std::string lower = cp < 0x80 ? std::string(1, static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp))
                                        : unicode::to_lower(text.substr(pos, len));
    pos += len;
    for (std::size_t at = 0; at < lower.size();) {
      const auto [mapped, mapped_len] = next_char(lower, at);
      if (is_alnum(mapped)) {
        out.append(lower, at, mapped_len);
      } else if (!out.empty() && out.back() != '-') {
        out += '-';
      }
      at += mapped_len;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

bool allows_app(const std::vector<std::string>& allowed, std::string_view name) {
  const std::string slug = app_slug(name);
  for (const auto& entry : allowed) {
    if (entry == kAnyApp) return true;
    // An entry without letters or digits names no app, and neither does an
    // app name without them: empty slugs never match.
    if (!slug.empty() && app_slug(entry) == slug) return true;
  }
  return false;
}

std::string not_listed(std::string_view name) { return fmt::format("desktop_apps of this runner does not list {}", name); }

}  // namespace qn::desktop
