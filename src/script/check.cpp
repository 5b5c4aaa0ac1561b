#include "script/check.hpp"

#include "api/operations.hpp"
#include "core/lossy_utf8.hpp"
#include "core/unicode_props.hpp"
#include "core/utf8.hpp"
#include "script/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace qn::script {

void throw_exception_from_error(const TokenError& e, const boost::source_location&) {
  throw std::runtime_error(fmt::format("line {}: {}", e.line, e.message));
}

namespace check {
namespace {

constexpr std::array<std::string_view, 23> kForbiddenGlobals = {
    "fetch",         "XMLHttpRequest", "WebSocket", "EventSource",    "Worker",  "setTimeout",
    "setInterval",   "setImmediate",   "clearTimeout", "clearInterval", "queueMicrotask",
    "require",       "process",        "globalThis",   "eval",          "Function", "Deno",
    "Bun",           "os",             "std",          "WebAssembly",   "Atomics",
    "SharedArrayBuffer"};

constexpr std::array<std::string_view, 6> kOtherTools = {"cy",      "page",      "driver",
                                                         "browser", "puppeteer", "playwright"};

constexpr std::array<std::string_view, 3> kDeclaring = {"const", "let", "var"};

// Identifiers after which "/" starts a regular expression.
constexpr std::array<std::string_view, 11> kRegexAfter = {"do",   "in",    "of",     "new",    "case",  "else",
                                                          "void", "throw", "return", "typeof", "delete"};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The script as code points; invalid UTF-8 sequences become U+FFFD.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  detail::for_each_char_lossy(text, [&out](char32_t c, std::string_view) { out.push_back(c); });
  return out;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_alphabetic(char32_t c) { return c >= 0xAA && unicode::is_alphabetic(c); }
bool is_numeric(char32_t c) { return c >= 0xB2 && unicode::is_numeric(c); }
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::is_white_space(c);
}

bool is_ident_start(char32_t c) { return is_ascii_letter(c) || c == '$' || c == '_' || is_alphabetic(c); }

// Letters and digits: those an identifier continues with, "_" and "$" aside.
bool is_letter_or_digit(char32_t c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || is_alphabetic(c) || is_numeric(c);
}

bool is_ident_part(char32_t c) { return is_letter_or_digit(c) || c == '_' || c == '$'; }

bool is_number_part(char32_t c) { return is_letter_or_digit(c) || c == '_' || c == '.'; }

bool is_punct(const Token& t, std::string_view text) { return t.kind == TokenKind::Punct && t.text == text; }
bool is_ident(const Token& t, std::string_view text) { return t.kind == TokenKind::Ident && t.text == text; }

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : cps_(decode(text)) { tokens_.reserve(cps_.size() / 4 + 16); }

  boost::system::result<std::vector<Token>, TokenError> run() {
    while (pos_ < cps_.size()) {
      const char32_t c = cps_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (is_white_space(c)) {
        ++pos_;
      } else if (c == '"' || c == '\'') {
        if (auto err = string_literal(c)) return *err;
      } else if (c == '/' && peek(1) == U'*') {
        block_comment();
      } else if (c == '/' && peek(1) == U'/') {
        while (pos_ < cps_.size() && cps_[pos_] != '\n') ++pos_;
      } else if (c == '/') {
        if (starts_regex()) {
          if (auto err = regex_literal()) return *err;
        } else {
          punct(c);
        }
      } else if (c == '`' || (c == '}' && !templates_.empty() && templates_.back() == depth_)) {
        if (c == '}') templates_.pop_back();
        if (auto err = template_piece()) return *err;
      } else if (is_ident_start(c)) {
        identifier();
      } else if (is_ascii_digit(c) || (c == '.' && peek(1) && is_ascii_digit(*peek(1)))) {
        const std::uint32_t start = line_;
        ++pos_;
        while (pos_ < cps_.size() && is_number_part(cps_[pos_])) ++pos_;
        tokens_.push_back(Token{TokenKind::Other, {}, start});
      } else if (c == '?' && peek(1) == U'.' && !(peek(2) && is_ascii_digit(*peek(2)))) {
        tokens_.push_back(Token{TokenKind::Punct, "?.", line_});
        pos_ += 2;
      } else {
        punct(c);
      }
    }
    return std::move(tokens_);
  }

 private:
  std::optional<char32_t> peek(std::size_t ahead) const {
    if (pos_ + ahead < cps_.size()) return cps_[pos_ + ahead];
    return std::nullopt;
  }

  void punct(char32_t c) {
    std::string text;
    utf8::append(text, c);
    tokens_.push_back(Token{TokenKind::Punct, std::move(text), line_});
    ++pos_;
    if (c == '{') {
      ++depth_;
    } else if (c == '}' && depth_ > 0) {
      --depth_;
    }
  }

  std::optional<TokenError> string_literal(char32_t quote) {
    const std::uint32_t start = line_;
    std::string value;
    bool exact = true;
    ++pos_;
    while (pos_ < cps_.size()) {
      const char32_t c = cps_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c == '\\') {
        if (pos_ + 1 >= cps_.size()) {  // a backslash as the very last code point
          value.push_back('\\');
          ++pos_;
          break;
        }
        const char32_t e = cps_[pos_ + 1];
        pos_ += 2;
        if (e == '\n') {
          ++line_;
        } else if (e == 'n') {
          value.push_back('\n');
        } else if (e == 't') {
          value.push_back('\t');
        } else {
          // The engine gives these another value than the code point itself.
          if (e == 'b' || e == 'f' || e == 'r' || e == 'v' || e == 'x' || e == 'u' || (e >= '0' && e <= '9') ||
              e == '\r' || e == 0x2028 || e == 0x2029) {
            exact = false;
          }
          utf8::append(value, e);
        }
        continue;
      }
      if (c == '\n') return TokenError{line_, "unterminated string"};
      utf8::append(value, c);
      ++pos_;
    }
    Token token{TokenKind::Str, std::move(value), start};
    token.exact = exact;
    tokens_.push_back(std::move(token));
    return std::nullopt;
  }

  void block_comment() {
    pos_ += 2;
    while (pos_ < cps_.size()) {
      if (cps_[pos_] == '*' && peek(1) == U'/') {
        pos_ += 2;
        return;
      }
      if (cps_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }

  bool starts_regex() const {
    if (tokens_.empty()) return true;
    const Token& last = tokens_.back();
    switch (last.kind) {
      case TokenKind::Punct:
        return !(last.text == ")" || last.text == "]" || last.text == "}");
      case TokenKind::Ident:
        return in_list(kRegexAfter, last.text);
      case TokenKind::Str:
      case TokenKind::Other:
        return false;
    }
    return false;
  }

  // Takes the code point after a backslash along; an LF taken so still counts a line.
  void take_escaped() {
    if (pos_ < cps_.size()) {
      if (cps_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }

  std::optional<TokenError> regex_literal() {
    const std::uint32_t start = line_;
    ++pos_;
    bool in_class = false;
    bool closed = false;
    while (pos_ < cps_.size()) {
      const char32_t c = cps_[pos_];
      if (c == '\n') return TokenError{line_, "unterminated regular expression"};
      ++pos_;
      if (c == '\\') {
        take_escaped();
      } else if (c == '[') {
        in_class = true;
      } else if (c == ']') {
        in_class = false;
      } else if (c == '/' && !in_class) {
        closed = true;
        break;
      }
    }
    if (closed) {
      while (pos_ < cps_.size() && is_letter_or_digit(cps_[pos_])) ++pos_;
    }
    tokens_.push_back(Token{TokenKind::Other, {}, start});
    return std::nullopt;
  }

  std::optional<TokenError> template_piece() {
    const std::uint32_t start = line_;
    ++pos_;
    while (pos_ < cps_.size()) {
      const char32_t c = cps_[pos_];
      ++pos_;
      if (c == '\n') {
        ++line_;
      } else if (c == '\\') {
        take_escaped();
      } else if (c == '$' && pos_ < cps_.size() && cps_[pos_] == '{') {
        ++pos_;
        templates_.push_back(depth_);
        tokens_.push_back(Token{TokenKind::Other, {}, start});
        return std::nullopt;
      } else if (c == '`') {
        tokens_.push_back(Token{TokenKind::Other, {}, start});
        return std::nullopt;
      }
    }
    return TokenError{start, "unterminated template literal"};
  }

  void identifier() {
    std::string text;
    const std::uint32_t start = line_;
    utf8::append(text, cps_[pos_]);
    ++pos_;
    while (pos_ < cps_.size() && is_ident_part(cps_[pos_])) {
      utf8::append(text, cps_[pos_]);
      ++pos_;
    }
    tokens_.push_back(Token{TokenKind::Ident, std::move(text), start});
  }

  std::vector<char32_t> cps_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint64_t depth_ = 0;
  std::vector<std::uint64_t> templates_;
  std::vector<Token> tokens_;
};

// `declared`: the identifiers that follow const, let or var in some pair of
// adjacent tokens (j, j + 1) with j < i.
std::optional<std::string> rule_for(std::span<const Token> tokens, std::size_t i,
                                    const std::unordered_set<std::string>& declared) {
  const Token& t = tokens[i];
  const Token* prev = i > 0 ? &tokens[i - 1] : nullptr;
  const Token* next = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
  const Token* after = i + 2 < tokens.size() ? &tokens[i + 2] : nullptr;

  if (prev && (is_punct(*prev, ".") || is_punct(*prev, "?."))) return std::nullopt;
  const bool object_key = next && is_punct(*next, ":") && prev && (is_punct(*prev, "{") || is_punct(*prev, ","));
  const std::string& name = t.text;

  if (in_list(kOtherTools, name) && next && (is_punct(*next, ".") || is_punct(*next, "("))) {
    if (declared.count(name)) return std::nullopt;
    return fmt::format(
        "line {}: {} is not defined: journey scripts use the journey API, app.* (app.click({{ role: \"button\", "
        "name: \"…\" }}); see /catalog/journey/api.d.ts)",
        t.line, name);
  }
  if (name == "app") {
    if (next && (is_punct(*next, ".") || is_punct(*next, "?.")) && after && after->kind == TokenKind::Ident) {
      const api::Operation* member = api::find_operation(after->text);
      if (!member) return fmt::format("line {}: app.{} is not part of the journey API", t.line, after->text);
      if (member->op == api::Op::assert_ && is_literal_assert(tokens.subspan(std::min(i + 3, tokens.size()))))
        return fmt::format(
            "line {}: app.assert with a literal condition never fails; assert on a value, e.g. "
            "app.assert(app.find({{ text: \"monatlich\" }}), \"price missing\")",
            t.line);
      return std::nullopt;
    }
    if (next && is_punct(*next, "[")) return fmt::format("line {}: dynamic access to app is not allowed", t.line);
    return std::nullopt;
  }
  if (name == "async" || name == "await")
    return fmt::format("line {}: {} is not supported; the journey API is synchronous", t.line, name);
  if (name == "import" || name == "export")
    return fmt::format("line {}: modules are not available in journey scripts", t.line);
  if (name == "console") {
    if (next && is_punct(*next, ".") && after && after->kind == TokenKind::Ident && after->text != "log")
      return fmt::format("line {}: console.{} is not available; use console.log or print", t.line, after->text);
    return std::nullopt;
  }
  if (!object_key && in_list(kForbiddenGlobals, name))
    return fmt::format("line {}: {} is not available in journey scripts", t.line, name);
  return std::nullopt;
}

}  // namespace

boost::system::result<std::vector<Token>, TokenError> tokenize(std::string_view script) {
  return Tokenizer(script).run();
}

bool is_literal_assert(std::span<const Token> u) {
  if (u.size() < 2 || !is_punct(u[0], "(")) return false;
  switch (u[1].kind) {
    case TokenKind::Str:
    case TokenKind::Other:
      return u.size() > 2 && (is_punct(u[2], ",") || is_punct(u[2], ")"));
    case TokenKind::Punct:
      return u[1].text == "{";
    case TokenKind::Ident:
      return false;
  }
  return false;
}

std::vector<std::string> token_problems(std::span<const Token> tokens) {
  std::vector<std::string> problems;
  std::unordered_set<std::string> declared;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != TokenKind::Ident) continue;
    if (i > 0 && tokens[i - 1].kind == TokenKind::Ident && in_list(kDeclaring, tokens[i - 1].text))
      declared.insert(tokens[i].text);
    if (auto p = rule_for(tokens, i, declared)) problems.push_back(std::move(*p));
  }
  return problems;
}

ScriptCheck inspect(std::string_view script) {
  // The engine's own compiler first (no code of the script runs).
  std::optional<ScriptError> compile_failure;
  if (script.find('\0') != std::string_view::npos) {
    compile_failure = ScriptError{"script contains a NUL byte", std::nullopt};
  } else if (auto compiled = engine::compile_only(script); !compiled) {
    compile_failure = compiled.error();
  }

  // One pass of the tokenizer serves the rules and the declared steps.
  ScriptCheck out;
  auto tokens = tokenize(script);
  if (tokens) out.declared_steps = declared_steps(*tokens);
  if (compile_failure) {
    const auto& f = *compile_failure;
    out.problems.push_back(f.line ? fmt::format("line {}: syntax error: {}", *f.line, f.message)
                                  : fmt::format("syntax error: {}", f.message));
    if (tokens) {
      auto it = std::find_if(tokens->begin(), tokens->end(),
                             [](const Token& t) { return is_ident(t, "async") || is_ident(t, "await"); });
      if (it != tokens->end())
        out.problems.push_back(fmt::format(
            "line {}: the journey API is synchronous: no async or await (app.click(sel), not await "
            "page.click(sel); see /catalog/journey/api.d.ts)",
            it->line));
    }
    return out;
  }
  if (!tokens) {
    out.problems.push_back(fmt::format("line {}: {}", tokens.error().line, tokens.error().message));
    return out;
  }
  out.problems = token_problems(*tokens);
  return out;
}

std::vector<std::string> check_script(std::string_view script) { return inspect(script).problems; }

std::vector<std::string> declared_steps(std::span<const Token> t) {
  const std::string_view step = api::operation(api::Op::step).name;
  std::vector<std::string> steps;
  for (std::size_t i = 0; i + 5 < t.size(); ++i) {
    if (is_ident(t[i], "app") && is_punct(t[i + 1], ".") && is_ident(t[i + 2], step) && is_punct(t[i + 3], "(") &&
        t[i + 4].kind == TokenKind::Str && t[i + 4].exact &&
        (is_punct(t[i + 5], ",") || is_punct(t[i + 5], ")")))
      steps.push_back(t[i + 4].text);
  }
  return steps;
}

std::vector<std::string> declared_steps(std::string_view script) {
  auto tokens = tokenize(script);
  if (!tokens) return {};
  return declared_steps(*tokens);
}

}  // namespace check
}  // namespace qn::script
