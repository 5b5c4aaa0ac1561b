// Fuzzes the script check's tokenizer and the token rules and step listing
// built on it (the compile step is the engine's and is left out).
#include "core/utf8.hpp"
#include "script/check.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  std::uint32_t lines = 1;
  for (char c : script) lines += c == '\n';

  auto tokens = qn::script::check::tokenize(script);
  if (tokens) {
    std::uint32_t last = 1;
    for (const auto& t : *tokens) {
      // Lines only grow and stay within the script; texts are valid UTF-8.
      require(t.line >= last && t.line <= lines);
      last = t.line;
      require(qn::utf8::is_valid(t.text));
      switch (t.kind) {
        case qn::script::TokenKind::Ident:
        case qn::script::TokenKind::Punct: require(!t.text.empty()); break;
        case qn::script::TokenKind::Other: require(t.text.empty()); break;
        case qn::script::TokenKind::Str: break;
      }
    }
    for (const auto& p : qn::script::check::token_problems(*tokens)) require(p.rfind("line ", 0) == 0);
  } else {
    require(tokens.error().line >= 1 && tokens.error().line <= lines);
    const auto& m = tokens.error().message;
    require(m == "unterminated string" || m == "unterminated template literal" ||
            m == "unterminated regular expression");
  }
  const auto steps = qn::script::check::declared_steps(script);
  if (!tokens) require(steps.empty());
  return 0;
}
