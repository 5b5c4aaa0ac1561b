/*
 * Pins down the script checker by running small scripts through it and comparing the results, from
 * the lowest stage up to the whole. The tokenizer comes first, with its tokens flattened into one
 * string per case; the same tokens then feed the rule checks. The later tests pass source text
 * straight to the step reader and the full check, and so show how compile errors, tokenizer errors
 * and rule findings combine. Tables are either parameterized suites or local vectors looped over
 * in a test. The tests share only constant strings, so they can run in any order.
 */
#include "script/check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.hpp"

namespace qn::script {
namespace {

// Tokens written compactly: "I:name", "P:.", "S:value", "O"; with lines "3:I:name".
std::string render(const std::vector<Token>& tokens, bool lines = false) {
  std::string out;
  for (const auto& t : tokens) {
    // Every token renders to at least one character, so a non-empty string means an earlier token
    // was written and a space is due.
    if (!out.empty()) out += ' ';
    if (lines) out += std::to_string(t.line) + ":";
    switch (t.kind) {
      case TokenKind::Ident: out += "I:" + t.text; break;
      case TokenKind::Punct: out += "P:" + t.text; break;
      case TokenKind::Str: out += "S:" + t.text; break;
      // The text of these tokens is dropped. Numbers, regular expressions and template pieces all
      // become a bare O, so a table row shows that such a token exists and where it ends, not what
      // it holds.
      case TokenKind::Other: out += "O"; break;
    }
  }
  return out;
}

// Rows that leave out the last field get tokens without line numbers. A row that sets it must
// write every token in the numbered form, as in "1:I:a 2:I:d".
struct TokenCase {
  const char* name;
  std::string script;
  std::string tokens;
  bool lines = false;
};

class Tokenize : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokenize, GivesTokens) {
  const auto& c = GetParam();
  auto r = script::check::tokenize(c.script);
  // Has to be an ASSERT: a failed result holds no tokens, and the next statement dereferences it.
  ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
  EXPECT_EQ(render(*r, c.lines), c.tokens) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Check, Tokenize,
    ::testing::Values(
        TokenCase{"empty", "", ""},
        TokenCase{"call", "app.click({ css: \"#a\" });", "I:app P:. I:click P:( P:{ I:css P:: S:#a P:} P:) P:;"},
        TokenCase{"optional chaining", "a?.b", "I:a P:?. I:b"},
        TokenCase{"conditional with decimal", "a?.5:1", "I:a P:? O P:: O"},
        TokenCase{"question at end", "a?", "I:a P:?"},
        TokenCase{"numbers", "1.5e3 0x1F 1_000 .5 1e-3", "O O O O O P:- O"},
        TokenCase{"number swallows letters and dots", "1..toString()", "O P:( P:)"},
        TokenCase{"keywords are identifiers", "const x = await true", "I:const I:x P:= I:await I:true"},
        TokenCase{"dollar and underscore", "$a _b a$1", "I:$a I:_b I:a$1"},
        TokenCase{"non-ASCII identifier", "größe = 1", "I:größe P:= O"},
        TokenCase{"numeric continue", "x² y٣", "I:x² I:y٣"},
        TokenCase{"superscript cannot start", "²", "P:²"},
        TokenCase{"feminine ordinal starts", "ªb", "I:ªb"},
        TokenCase{"unicode white space", "a\u00a0b\u3000c\u2028d", "I:a I:b I:c I:d"},
        TokenCase{"escapes", R"('a\nb\tc\"d\\e\rf\u00e9\x41')", "S:a\nb\tc\"d\\erfu00e9x41"},
        TokenCase{"double quotes", "\"it's\"", "S:it's"},
        TokenCase{"backslash last", "'ab\\", "S:ab\\"},
        TokenCase{"unclosed string at end", "'abc", "S:abc"},
        TokenCase{"escaped line break", "'a\\\nb' x", "1:S:ab 2:I:x", true},
        TokenCase{"line comment", "a // b /c\nd", "1:I:a 2:I:d", true},
        TokenCase{"block comment", "/* a\nb\nc */ x", "3:I:x", true},
        TokenCase{"unclosed block comment", "x /* y", "I:x"},
        TokenCase{"regex at start", "/a\\/[/]b/gi.test(s)", "O P:. I:test P:( I:s P:)"},
        TokenCase{"regex after paren open", "f(/x/)", "I:f P:( O P:)"},
        TokenCase{"regex after return", "return /x/", "I:return O"},
        TokenCase{"regex after ?.", "a?./x/", "I:a P:?. O"},
        TokenCase{"unclosed regex at end", "x = /ab", "I:x P:= O"},
        TokenCase{"division after identifier", "a / b / c", "I:a P:/ I:b P:/ I:c"},
        TokenCase{"division after number", "4 / 2", "O P:/ O"},
        TokenCase{"division after paren", "(a) / 2", "P:( I:a P:) P:/ O"},
        TokenCase{"division after string", "'a' / 2", "S:a P:/ O"},
        TokenCase{"regex flags", "/a/u2x y", "O I:y"},
        TokenCase{"template plain", "`a ${b} c`", "O I:b O"},
        TokenCase{"template with object", "`${ {a: 1}.a }`", "O P:{ I:a P:: O P:} P:. I:a O"},
        TokenCase{"nested template", "`a${`b${c}`}d` x", "O O I:c O O I:x"},
        TokenCase{"template lines", "`a\nb\\\n${c\n}`\nd", "1:O 3:I:c 4:O 5:I:d", true},
        TokenCase{"brace depth not below zero", "} } `${x}`", "P:} P:} O I:x O"},
        TokenCase{"lines of tokens", "a\nb\r\nc", "1:I:a 2:I:b 3:I:c", true},
        TokenCase{"invalid UTF-8 as replacement", "a\xff", "I:a P:\xEF\xBF\xBD"}),
    qn::testing::NamedCase());

// Holds the one error expected for a script: the tokenizer returns either tokens or an error, so
// no tokens are listed here.
struct TokenErrorCase {
  const char* name;
  std::string script;
  std::uint32_t line;
  std::string message;
};

class TokenizeError : public ::testing::TestWithParam<TokenErrorCase> {};

TEST_P(TokenizeError, Fails) {
  const auto& c = GetParam();
  auto r = script::check::tokenize(c.script);
  ASSERT_FALSE(r.has_value()) << c.name;
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // initializer at its comma and pass too many macro arguments.
  EXPECT_EQ(r.error(), (script::TokenError{c.line, c.message})) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Check, TokenizeError,
    ::testing::Values(
        TokenErrorCase{"string with line break", "x\n'ab\ncd'", 2, "unterminated string"},
        TokenErrorCase{"line counts escaped breaks", "'a\\\nb\nc'", 2, "unterminated string"},
        TokenErrorCase{"CR LF continuation", "'a\\\r\nb'", 1, "unterminated string"},
        TokenErrorCase{"regex with line break", "x = /ab\n/", 1, "unterminated regular expression"},
        TokenErrorCase{"postfix increment then slash", "i++ / 2\n", 1, "unterminated regular expression"},
        TokenErrorCase{"unclosed template", "a\n`abc\n", 2, "unterminated template literal"},
        TokenErrorCase{"unclosed piece after substitution", "`a${b}c\nd", 1, "unterminated template literal"}),
    qn::testing::NamedCase());

// Kind and text both count, the line does not. Comparing tokens directly therefore cannot reveal a
// wrong line number; the table rows that render line numbers do that.
TEST(Check, TokenEqualityIgnoresLine) {
  EXPECT_EQ((Token{TokenKind::Ident, "a", 1}), (Token{TokenKind::Ident, "a", 7}));
  EXPECT_NE((Token{TokenKind::Ident, "a", 1}), (Token{TokenKind::Str, "a", 1}));
  EXPECT_NE((Token{TokenKind::Ident, "a", 1}), (Token{TokenKind::Ident, "b", 1}));
}

// Problems are compared as a whole vector, so their order and number matter as well as their
// wording. An empty list means the script must pass the rules.
struct RulesCase {
  const char* name;
  std::string script;
  std::vector<std::string> problems;
};

class TokenRules : public ::testing::TestWithParam<RulesCase> {};

TEST_P(TokenRules, Problems) {
  const auto& c = GetParam();
  auto tokens = script::check::tokenize(c.script);
  // Each script in this table must tokenize, since the rules take tokens and not source text.
  ASSERT_TRUE(tokens.has_value()) << c.name;
  EXPECT_EQ(script::check::token_problems(*tokens), c.problems) << c.name;
}

const std::string kNotDefined =
    " is not defined: journey scripts use the journey API, app.* (app.click({ role: \"button\", name: \"…\" }); see "
    "/catalog/journey/api.d.ts)";
const std::string kLiteralAssert =
    "line 1: app.assert with a literal condition never fails; assert on a value, e.g. app.assert(app.find({ text: "
    "\"monatlich\" }), \"price missing\")";

// Context decides most rows. fetch is let through after a dot or as an object key, but await and
// import are reported even as keys. page is reported when a member or call follows, unless const,
// let or var stood right before the name earlier on; a parameter does not count. In
// "globalThis.fetch()" only globalThis is reported, because fetch follows a dot. For app.assert, a
// literal counts when a comma or closing parenthesis comes next, so 'x' is reported and 'a' === x
// is not, while an opening brace is enough by itself.
INSTANTIATE_TEST_SUITE_P(
    Check, TokenRules,
    ::testing::Values(
        RulesCase{"clean script", "app.step('a'); app.click('#x'); print(app.readText({ text: 'x' }));", {}},
        RulesCase{"fetch call", "fetch('/x')", {"line 1: fetch is not available in journey scripts"}},
        RulesCase{"fetch as member", "a.fetch(); a?.fetch()", {}},
        RulesCase{"fetch as object key", "f({ fetch: 1, eval: 2 })", {}},
        RulesCase{"let fetch still reported", "let fetch = 1", {"line 1: fetch is not available in journey scripts"}},
        RulesCase{"function fetch still reported", "function fetch() {}", {"line 1: fetch is not available in journey scripts"}},
        RulesCase{"forbidden globals are case-sensitive", "Fetch(); EVAL()", {}},
        RulesCase{"two fetches", "x\nfetch()\n\n\nfetch()",
                  {"line 2: fetch is not available in journey scripts", "line 5: fetch is not available in journey scripts"}},
        RulesCase{"await key", "f({ await: 1 })", {"line 1: await is not supported; the journey API is synchronous"}},
        RulesCase{"async function", "async function f() {}", {"line 1: async is not supported; the journey API is synchronous"}},
        RulesCase{"import key", "f({ import: 1 })", {"line 1: modules are not available in journey scripts"}},
        RulesCase{"export", "\nexport const a = 1", {"line 2: modules are not available in journey scripts"}},
        RulesCase{"page member", "page.goto('x')", {"line 1: page" + kNotDefined}},
        RulesCase{"page call", "cy('x')", {"line 1: cy" + kNotDefined}},
        RulesCase{"const page declared", "const page = 1; page.x", {}},
        RulesCase{"let browser declared", "let browser = 1; browser.x()", {}},
        RulesCase{"parameter does not declare", "function f(page) { page.click() }", {"line 1: page" + kNotDefined}},
        RulesCase{"declaration after use", "page.x; var page", {"line 1: page" + kNotDefined}},
        RulesCase{"declaring keyword right before", "var page.x", {}},
        RulesCase{"declared string is not the name", "const 'page'; page.x", {"line 1: page" + kNotDefined}},
        RulesCase{"page alone", "let x = page", {}},
        RulesCase{"app goto", "app.goto('x')", {"line 1: app.goto is not part of the journey API"}},
        RulesCase{"app optional goto", "app?.goto('x')", {"line 1: app.goto is not part of the journey API"}},
        RulesCase{"app members case-sensitive", "app.Click()", {"line 1: app.Click is not part of the journey API"}},
        RulesCase{"app api members", "app.click(); app.secret('a'); app.waitFor(x); app.typeText(s, 'a')", {}},
        RulesCase{"app bracket", "app['click']()", {"line 1: dynamic access to app is not allowed"}},
        RulesCase{"app bracket with expression", "app[x + 1]", {"line 1: dynamic access to app is not allowed"}},
        RulesCase{"app line is the name's", "app\n.goto()", {"line 1: app.goto is not part of the journey API"}},
        RulesCase{"app alone", "const a = app; app", {}},
        RulesCase{"app as member", "x.app.goto()", {}},
        RulesCase{"assert number", "app.assert(1)", {kLiteralAssert}},
        RulesCase{"assert string with message", "app.assert('x', 'm')", {kLiteralAssert}},
        RulesCase{"assert regex", "app.assert(/x/)", {kLiteralAssert}},
        RulesCase{"assert object", "app.assert({ a: 1 }.a)", {kLiteralAssert}},
        RulesCase{"assert true", "app.assert(true)", {}},
        RulesCase{"assert variable", "app.assert(ok, 'm')", {}},
        RulesCase{"assert string with operator", "app.assert('a' === x)", {}},
        RulesCase{"assert array", "app.assert([1])", {}},
        RulesCase{"assert without call", "app.assert", {}},
        RulesCase{"console error", "console.error('x')", {"line 1: console.error is not available; use console.log or print"}},
        RulesCase{"console log", "console.log('x')", {}},
        RulesCase{"console optional error", "console?.error('x')", {}},
        RulesCase{"console alone", "const c = console", {}},
        RulesCase{"one problem per token", "globalThis.fetch(); eval(x)",
                  {"line 1: globalThis is not available in journey scripts", "line 1: eval is not available in journey scripts"}},
        RulesCase{"line after block comment", "/*\n\n*/ setTimeout(f)", {"line 3: setTimeout is not available in journey scripts"}},
        RulesCase{"inside template substitution", "`${process.env}`", {"line 1: process is not available in journey scripts"}},
        RulesCase{"in string only", "'fetch eval'", {}}),
    qn::testing::NamedCase());

// The helper expects its tokens to begin at the opening parenthesis of the call, not at app or
// assert. These inputs are cut short on purpose, to cover token lists that end before the decision
// can be made.
TEST(Check, LiteralAssertNeedsCallAndTwoTokens) {
  auto tokens = script::check::tokenize("( 'x'");
  ASSERT_TRUE(tokens);
  EXPECT_FALSE(script::check::is_literal_assert(*tokens));  // nothing after the literal
  tokens = script::check::tokenize("(");
  ASSERT_TRUE(tokens);
  EXPECT_FALSE(script::check::is_literal_assert(*tokens));
  // The first token must be a parenthesis: here a literal and a closing parenthesis follow, yet
  // the answer is no.
  tokens = script::check::tokenize("[ 1 )");
  ASSERT_TRUE(tokens);
  EXPECT_FALSE(script::check::is_literal_assert(*tokens));
  // Two tokens suffice for an object literal, since nothing after the brace is looked at; the
  // string above needed a third.
  tokens = script::check::tokenize("( {");
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(script::check::is_literal_assert(*tokens));
}

// A step is listed only if its first argument is a lone string literal, with a comma or closing
// parenthesis right after it. Source order and duplicates are kept, so a, b, a stays three
// entries.
TEST(Check, DeclaredSteps) {
  using V = std::vector<std::string>;
  struct Case {
    std::string script;
    V steps;
  };
  // In the last row the line break inside the string stops the tokenizer, and the list is empty
  // even though step a comes before the error.
  const std::vector<Case> cases = {
      {"", {}},
      {"app.step('a'); app.step(\"b\"); app.step('a');", {"a", "b", "a"}},
      {"app.step('a', () => {}); app.step('b' , f)", {"a", "b"}},
      // A step named by a variable, a template or an expression is not listed.
      {"app.step(name); app.step(`t`); app.step('a' + b)", {}},
      {"app.step(\"x\" + 1); app.step('y'.repeat(2), f); app.step('z')", {"z"}},
      {"app?.step('a'); x.app.step('b')", {"b"}},
      // Escapes the tokenizer decodes give the real name; the others leave the
      // step out rather than list it under a name it does not have.
      {R"(app.step('a\tb'); app.step('it\'s'); app.step("q\"\\"))", {"a\tb", "it's", "q\"\\"}},
      {R"(app.step('uni\u00e9'); app.step('\x41'); app.step('a\rb'); app.step('\0'); app.step('ok'))", {"ok"}},
      {"app.step('a'); x = 'oops\n'", {}},  // tokenizer error
  };
  for (const Case& c : cases) {
    // The cases have no names, so the script itself identifies the failing one in the output.
    SCOPED_TRACE(c.script);
    EXPECT_EQ(script::check::declared_steps(c.script), c.steps);
  }
}

}  // namespace
}  // namespace qn::script

namespace qn::script {
namespace {

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Begins with a colon because the tests put only "line N" in front of it.
const std::string kAsyncHint =
    ": the journey API is synchronous: no async or await (app.click(sel), not await page.click(sel); see "
    "/catalog/journey/api.d.ts)";

// Covers scripts that compile, so whatever is reported comes from the token rules. The empty
// script counts as passing.
TEST(CheckScript, PassesAndRules) {
  EXPECT_EQ(script::check::check_script(""), std::vector<std::string>{});
  EXPECT_EQ(script::check::check_script("app.step('Log in');\napp.click({ role: 'button', name: 'OK' });\n"),
            std::vector<std::string>{});
  EXPECT_EQ(script::check::check_script("let a = 1;\nfetch('/x');\n"),
            std::vector<std::string>{"line 2: fetch is not available in journey scripts"});
  // Compiles (await is a key), and the rule reports it.
  EXPECT_EQ(script::check::check_script("f({ await: 1 })"),
            std::vector<std::string>{"line 1: await is not supported; the journey API is synchronous"});
}

TEST(CheckScript, NulByte) {
  // The length is needed because building the string from the literal alone would stop at the NUL.
  // The visible text has 14 characters, and the NUL is the fifteenth. The message carries no line
  // number, unlike the other syntax errors.
  EXPECT_EQ(script::check::check_script(std::string("app.step('a');\0", 15)),
            std::vector<std::string>{"syntax error: script contains a NUL byte"});
}

TEST(CheckScript, SyntaxErrorThenAsyncHint) {
  const auto problems = script::check::check_script("let a = 1;\n\nasync function f() { await app.click('x'); }\nfoo(;\n");
  // The size is asserted before indexing, so a missing problem ends the test instead of reading
  // past the end of the vector.
  ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
  // Only the start is compared; what follows is the script engine's own wording, which these tests
  // leave open.
  EXPECT_TRUE(starts_with(problems[0], "line 4: syntax error: SyntaxError: ")) << problems[0];
  EXPECT_EQ(problems[1], "line 3" + kAsyncHint);  // the first async or await token
}

TEST(CheckScript, SyntaxErrorAlone) {
  const auto problems = script::check::check_script("app.click(\n  'x'\n  +\n);\n");
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_TRUE(starts_with(problems[0], "line 4: syntax error: SyntaxError: ")) << problems[0];
  // No token rule runs after a compile failure.
  const auto with_fetch = script::check::check_script("fetch(1);\n)");
  ASSERT_EQ(with_fetch.size(), 1u) << ::testing::PrintToString(with_fetch);
  EXPECT_TRUE(starts_with(with_fetch[0], "line 2: syntax error: ")) << with_fetch[0];
}

// The word await sits inside the unclosed template, so it is no token of its own and brings no
// async hint: the compile error stays the only problem.
TEST(CheckScript, UnclosedTemplateFailsCompileOnly) {
  const auto problems = script::check::check_script("let s = `abc\nawait\n");
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);  // the tokenizer error adds nothing
  EXPECT_TRUE(starts_with(problems[0], "line ")) << problems[0];
  EXPECT_NE(problems[0].find("syntax error: SyntaxError: "), std::string::npos) << problems[0];
}

// One call gives the problems and the declared steps together, each as the
// separate readers give it, whatever stage the check stops at.
TEST(CheckScript, InspectGivesProblemsAndStepsInOneCall) {
  using V = std::vector<std::string>;
  // Only the number of problems is written down here; their text is checked by comparing with
  // check_script for the same script.
  struct Case {
    const char* name;
    std::string script;
    std::size_t problems;
    V steps;
  };
  // Steps depend on the tokenizer, not on the compiler. "const = 1;" does not compile but splits
  // into tokens, so both a and b are listed, and the NUL row still lists a. In the tokenizer error
  // row step a is lost, because no token list exists to read it from. The token rules row has two
  // problems: the fetch call and the assert on a string literal.
  const std::vector<Case> cases = {
      {"passes", "app.step('a');\napp.step(\"b\", () => {});\napp.step('a');", 0, {"a", "b", "a"}},
      {"token rules", "app.step('a');\nfetch('/x');\napp.assert('ok');", 2, {"a"}},
      {"syntax error keeps the steps", "app.step('a');\nconst = 1;\napp.step('b');", 1, {"a", "b"}},
      {"syntax error with async", "app.step('a');\nasync function f() { await g(); }\nfoo(;", 2, {"a"}},
      {"tokenizer error lists no steps", "app.step('a');\nlet i = 0;\ni++ / 2\n", 1, {}},
      {"nul byte", std::string("app.step('a');\0", 15), 1, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const script::ScriptCheck checked = script::check::inspect(c.script);
    EXPECT_EQ(checked.problems.size(), c.problems) << ::testing::PrintToString(checked.problems);
    // Passing means having no problems at all; declared steps play no part in it.
    EXPECT_EQ(checked.passed(), c.problems == 0);
    EXPECT_EQ(checked.declared_steps, c.steps);
    // Ties the combined call to the separate ones, so a change to one path that the other does not
    // follow fails here.
    EXPECT_EQ(checked.problems, script::check::check_script(c.script));
    EXPECT_EQ(checked.declared_steps, script::check::declared_steps(c.script));
  }
}

TEST(CheckScript, TokenizerErrorAfterCompile) {
  EXPECT_EQ(script::check::check_script("let i = 0;\ni++ / 2\n"),
            std::vector<std::string>{"line 2: unterminated regular expression"});
  EXPECT_EQ(script::check::check_script("let s = 'a\\\r\nb';\n"), std::vector<std::string>{"line 1: unterminated string"});
}

}  // namespace
}  // namespace qn::script
