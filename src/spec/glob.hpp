#pragma once
// Glob patterns of label selector expressions (Glob, NotGlob). Patterns are
// compiled when a selector is read so that malformed ones are refused; the
// compiled tokens keep the pattern's structure.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace qn::spec {

struct GlobLiteral {
  char32_t ch;
  friend bool operator==(const GlobLiteral&, const GlobLiteral&) = default;
};
struct GlobAnyChar {
  friend bool operator==(const GlobAnyChar&, const GlobAnyChar&) = default;
};
struct GlobAnyRun {
  friend bool operator==(const GlobAnyRun&, const GlobAnyRun&) = default;
};
// A bracket expression: inclusive ranges in the order written (a single
// character is a range with equal ends); negated for "[!...]".
struct GlobClass {
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;
  friend bool operator==(const GlobClass&, const GlobClass&) = default;
};
using GlobToken = std::variant<GlobLiteral, GlobAnyChar, GlobAnyRun, GlobClass>;

struct GlobPattern {
  std::string source;  // the pattern exactly as given
  std::vector<GlobToken> tokens;
  friend bool operator==(const GlobPattern&, const GlobPattern&) = default;
};

namespace selector {

// Compiles a pattern ("*", "?", "\x", "[...]", "[!...]"); errors are
// "trailing backslash", "unterminated [" and "reversed range a-b".
// The pattern is read as Unicode characters (ill-formed bytes as U+FFFD).
Result<GlobPattern> compile_glob(std::string_view pattern);

// Compiles each value in order; the first failure is "glob \"…\": message".
Result<std::vector<GlobPattern>> compile_glob_values(const std::vector<std::string>& values);

}  // namespace selector
}  // namespace qn::spec
