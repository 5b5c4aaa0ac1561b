#pragma once
// The static check of a journey script: the engine's own compile step, then
// rules over the tokens of a small tokenizer of ours (forbidden globals, other
// tools' objects, async/await, modules, console members, app members outside
// the journey API, dynamic app access, asserts on a literal), and the list of
// step names written literally in a script, both from one pass.
#include <boost/system/result.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qn::script {

// What a token is. Ident, Punct and Str carry a text; Other carries none.
enum class TokenKind {
  Ident,  // an identifier or keyword (const, true and await are identifiers too)
  Punct,  // any other single code point, or the two characters "?."
  Str,    // a single- or double-quoted string literal, text = decoded value
  Other,  // a number, a regular-expression literal, or one piece of a template literal
};

struct Token {
  TokenKind kind = TokenKind::Other;
  std::string text;        // empty for Other
  std::uint32_t line = 1;  // the line of its first code point (1-based)
  // Str only: false when the literal holds an escape whose value the
  // tokenizer does not decode (\u, \x, \r, \0, ...), so `text` is not the
  // string the engine sees.
  bool exact = true;

  // Two tokens are equal when kind and text are; the line does not count.
  friend bool operator==(const Token& a, const Token& b) {
    return a.kind == b.kind && a.text == b.text;
  }
};

// The failure of the tokenizer: "unterminated string", "unterminated template
// literal" or "unterminated regular expression", with its line.
struct TokenError {
  std::uint32_t line = 1;
  std::string message;
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

[[noreturn]] void throw_exception_from_error(const TokenError& e, const boost::source_location& loc);

// What the check found in a script: the problems, in the order found (empty
// when the script may run), and the step names it declares (see
// check::declared_steps). A runner given one runs the script it was made
// from without checking it again.
struct ScriptCheck {
  std::vector<std::string> problems;
  std::vector<std::string> declared_steps;

  bool passed() const noexcept { return problems.empty(); }
  friend bool operator==(const ScriptCheck&, const ScriptCheck&) = default;
};

namespace check {

// Splits a script into tokens, in source order. Invalid UTF-8 is read as U+FFFD.
boost::system::result<std::vector<Token>, TokenError> tokenize(std::string_view script);

// Given the tokens that follow app . assert: true when the call's first
// argument is a literal (a string, number, regular expression or template
// followed by "," or ")", or an object literal).
bool is_literal_assert(std::span<const Token> rest);

// The whole check of a script: its problems and its declared steps, from
// one compile and one pass of the tokenizer.
ScriptCheck inspect(std::string_view script);

// The problems of a script in the order found; empty when it may run.
// inspect(script).problems.
std::vector<std::string> check_script(std::string_view script);

// The step names written literally as app.step("...") in source order,
// duplicates kept; empty when the script cannot be tokenized. Only a literal
// that is the whole first argument counts (app.step("x" + 1, ...) names its
// step by an expression), and only one whose value is known exactly.
std::vector<std::string> declared_steps(std::string_view script);
std::vector<std::string> declared_steps(std::span<const Token> tokens);

// The token rules alone, given the tokens of a script that compiled.
std::vector<std::string> token_problems(std::span<const Token> tokens);

}  // namespace check
}  // namespace qn::script
