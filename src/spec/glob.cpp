/*
 * Turns glob text into a list of tokens, decoding it to characters first so that ranges and
 * single-character tokens work on characters, not bytes. compile_glob walks the characters with
 * one index and stops at the first malformed spot. compile_glob_values runs it over a list and
 * puts the failing value in the error.
 */
#include "spec/glob.hpp"

#include <fmt/format.h>

#include "core/lossy_utf8.hpp"
#include "core/quoted.hpp"
#include "core/utf8.hpp"

namespace qn::spec::selector {
namespace {

std::string char_text(char32_t c) {
  std::string out;
  utf8::append(out, c);
  return out;
}

}  // namespace

Result<GlobPattern> compile_glob(std::string_view pattern) {
  std::vector<char32_t> cs;
  cs.reserve(pattern.size());
  detail::for_each_char_lossy(pattern, [&](char32_t c, std::string_view) { cs.push_back(c); });

  GlobPattern out;
  out.source = std::string(pattern);
  const std::size_t n = cs.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = cs[i];
    if (c == U'*') {
      // Neighbouring stars share one token: "a**b" gives the literal a, one GlobAnyRun and the
      // literal b.
      if (out.tokens.empty() || !std::holds_alternative<GlobAnyRun>(out.tokens.back()))
        out.tokens.emplace_back(GlobAnyRun{});
      ++i;
    } else if (c == U'?') {
      out.tokens.emplace_back(GlobAnyChar{});
      ++i;
    } else if (c == U'\\') {
      if (i + 1 >= n) return make_error("trailing backslash");
      out.tokens.emplace_back(GlobLiteral{cs[i + 1]});
      i += 2;
    } else if (c == U'[') {
      GlobClass cls;
      ++i;
      if (i < n && cs[i] == U'!') {
        cls.negated = true;
        ++i;
      }
      // A "]" directly after "[" or "[!" is an ordinary member, so "[]a]" holds "]" and "a", while
      // "[]" alone is unterminated.
      bool first = true;
      bool closed = false;
      while (i < n) {
        if (cs[i] == U']' && !first) {
          closed = true;
          ++i;
          break;
        }
        first = false;
        char32_t low = cs[i];
        if (low == U'\\') {
          if (i + 1 >= n) return make_error("trailing backslash");
          low = cs[i + 1];
          i += 2;
        } else {
          ++i;
        }
        // A "-" makes a range only when a member follows it: "[a-c]" is one range, "[a-]" holds
        // "a" and "-".
        if (i + 1 < n && cs[i] == U'-' && cs[i + 1] != U']') {
          char32_t high = cs[i + 1];
          i += 2;
          if (high == U'\\') {
            if (i >= n) return make_error("trailing backslash");
            high = cs[i];
            ++i;
          }
          if (high < low)
            return make_error(fmt::format("reversed range {}-{}", char_text(low), char_text(high)));
          cls.ranges.emplace_back(low, high);
        } else {
          cls.ranges.emplace_back(low, low);
        }
      }
      if (!closed) return make_error("unterminated [");
      out.tokens.emplace_back(std::move(cls));
    } else {
      out.tokens.emplace_back(GlobLiteral{c});
      ++i;
    }
  }
  return out;
}

Result<std::vector<GlobPattern>> compile_glob_values(const std::vector<std::string>& values) {
  std::vector<GlobPattern> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto p = compile_glob(v);
    // The values before the failing one are dropped with the list, so a caller gets all patterns
    // or none.
    if (!p) return make_error(fmt::format("glob {}: {}", quoted(v), p.error().message));
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace qn::spec::selector
