/*
 * Drives the selector reader and the glob compiler with small hand-built inputs and compares
 * complete results. Value trees go through read_selector into a typed selector, and
 * selector_to_value turns that back into a tree to be matched with an expected one. The failure
 * tables compare whole message strings, and several rows carry two faults at once, so they also
 * fix the order in which the checks run. The glob tests compare token lists for accepted patterns
 * and exact messages for refused ones.
 */
#include "spec/label_selector.hpp"

#include <gtest/gtest.h>

#include <string>

#include "spec/glob.hpp"
#include "core/quoted.hpp"

namespace qn::spec {
namespace {

SpecValue str(std::string_view s) { return SpecValue(s); }
SpecValue arr(std::initializer_list<SpecValue> items) { return SpecValue(SpecArray(items)); }
SpecValue tbl(std::initializer_list<std::pair<std::string_view, SpecValue>> items) {
  return SpecValue(SpecTable(items));
}
// With no values argument the table has no values key at all, which is a different input from the
// empty array that the other overload can pass.
SpecValue expr(std::string_view key, std::string_view op) {
  return tbl({{"key", str(key)}, {"operator", str(op)}});
}
SpecValue expr(std::string_view key, std::string_view op, SpecValue values) {
  return tbl({{"key", str(key)}, {"operator", str(op)}, {"values", std::move(values)}});
}
SpecValue with_exprs(std::initializer_list<SpecValue> exprs) { return tbl({{"matchExpressions", arr(exprs)}}); }

TEST(LabelKey, Rule) {
  // 1 + 126 + 1 gives 128 bytes, the longest key accepted. Adding x makes 129 bytes that still end
  // in a letter, so that row can fail on length alone.
  const std::string k128 = "a" + std::string(126, 'b') + "c";
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"a", true},        {"0", true},          {"a-b.c/d_e", true}, {k128, true},   {k128 + "x", false},
      {"", false},        {"-a", false},        {"a-", false},       {".a", false},  {"a.", false},
      {"/a", false},      {"a/", false},        {"_a", false},       {"a_", false},  {"aB", false},
      {"a b", false},     {"caf\xC3\xA9", false}, {"a:b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selector::is_label_key(c.key), c.ok) << c.key;
    // The yes-or-no check and the one that returns a message must agree on each key, so a rule
    // changed in just one of them shows up here.
    auto r = selector::check_label_key(c.key);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.key;
    if (!r) {
      EXPECT_EQ(r.error().message, "invalid label key " + qn::quoted(c.key));
    }
  }
}

TEST(LabelSelector, ReadsAndWritesBack) {
  // The input mixes strings with signed integers and gives Exists an empty array, so that the
  // written tree has something to normalise.
  auto s = selector::read_selector(tbl({
      {"matchLabels", tbl({{"zone", str("a")}, {"empty", str("")}})},
      {"matchExpressions",
       arr({expr("env", "In", arr({str("prod"), SpecValue::signed_int(7), SpecValue::signed_int(-3)})),
            expr("legacy", "Exists", arr({})), expr("cores", "Gt", arr({str("-0")})),
            expr("rack", "Glob", arr({str("r[0-9]*"), str("x\\*")}))})},
  }));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->match_labels.at("empty"), "");
  // Stops the test on a wrong count, because the lines below index up to element 3.
  ASSERT_EQ(s->match_expressions.size(), 4u);
  EXPECT_EQ(s->match_expressions[0].op.values(), (std::vector<std::string>{"prod", "7", "-3"}));
  EXPECT_EQ(s->match_expressions[2].op.name(), "Gt");
  // The C++ literal is the three characters x, backslash, star. Glob values keep their source
  // text, escapes included, and are not stored in unescaped form.
  EXPECT_EQ(s->match_expressions[3].op.values(), (std::vector<std::string>{"r[0-9]*", "x\\*"}));

  const SpecValue written = selector::selector_to_value(*s);
  // Differs from the input in two ways: 7 and -3 have become strings, and the Exists expression
  // has lost its empty values array.
  const SpecValue expected = tbl({
      {"matchLabels", tbl({{"empty", str("")}, {"zone", str("a")}})},
      {"matchExpressions",
       arr({expr("env", "In", arr({str("prod"), str("7"), str("-3")})), expr("legacy", "Exists"),
            expr("cores", "Gt", arr({str("-0")})), expr("rack", "Glob", arr({str("r[0-9]*"), str("x\\*")}))})},
  });
  EXPECT_EQ(written, expected) << "integers are written as strings, empty values left out";

  // No keys, empty labels and empty expressions all mean the same empty selector, and each is
  // written back as a table without keys.
  for (const SpecValue& empty : {tbl({}), tbl({{"matchLabels", tbl({})}}), tbl({{"matchExpressions", arr({})}})}) {
    auto e = selector::read_selector(empty);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
    EXPECT_EQ(selector::selector_to_value(*e), tbl({}));
  }
}

TEST(LabelSelector, Failures) {
  // Rows with two faults fix the order: unknown fields come before any content, and
  // matchExpressions before matchLabels. Within one expression the operator name and its value
  // count are checked before the key's syntax, so key Bad with operator Nope reports the operator.
  // Expressions are read one at a time: in the last row the second fails before the third, which
  // is not even a table, is looked at.
  struct Case {
    const char* name;
    SpecValue value;
    std::string message;
  } cases[] = {
      {"not a table", str("x"), "selector must be a table"},
      {"unknown key before matchExpressions", tbl({{"Zone", str("x")}, {"matchExpressions", str("bad")}}),
       "unknown selector field \"Zone\""},
      {"unknown key after", tbl({{"other", str("x")}}), "unknown selector field \"other\""},
      {"expressions before labels", tbl({{"matchExpressions", str("x")}, {"matchLabels", str("y")}}),
       "matchExpressions must be an array"},
      {"labels not a table", tbl({{"matchLabels", arr({})}}), "matchLabels must be a table"},
      {"label key first", tbl({{"matchLabels", tbl({{"Bad", SpecValue::signed_int(1)}})}}),
       "invalid label key \"Bad\""},
      {"first bad entry by key order", tbl({{"matchLabels", tbl({{"b", SpecValue::signed_int(1)}, {"A", str("x")}})}}),
       "invalid label key \"A\""},
      {"label value", tbl({{"matchLabels", tbl({{"zone", SpecValue(true)}})}}), "matchLabels.zone must be a string"},
      {"expression not a table", with_exprs({str("x")}), "expression must be a table"},
      {"expression field", with_exprs({tbl({{"key", str("a")}, {"op", str("In")}})}),
       "unknown expression field \"op\""},
      {"no key", with_exprs({tbl({{"operator", str("In")}})}), "expression needs key"},
      {"key not a string", with_exprs({tbl({{"key", SpecValue::signed_int(1)}, {"operator", str("In")}})}),
       "expression needs key"},
      {"no operator", with_exprs({tbl({{"key", str("a")}})}), "expression needs operator"},
      {"values not an array", with_exprs({expr("a", "In", str("x"))}), "values must be an array"},
      {"float value", with_exprs({expr("a", "In", arr({SpecValue::float_number(1.5)}))}), "values must be strings"},
      {"bool value", with_exprs({expr("a", "In", arr({SpecValue(true)}))}), "values must be strings"},
      {"nested array", with_exprs({expr("a", "In", arr({arr({})}))}), "values must be strings"},
      {"operator case", with_exprs({expr("a", "in", arr({str("x")}))}), "unknown operator \"in\""},
      {"operator before key", with_exprs({expr("Bad", "Nope")}), "unknown operator \"Nope\""},
      {"In without values", with_exprs({expr("a", "In")}), "operator In needs at least one value"},
      {"NotIn empty", with_exprs({expr("a", "NotIn", arr({}))}), "operator NotIn needs at least one value"},
      {"Glob without values", with_exprs({expr("a", "Glob")}), "operator Glob needs at least one value"},
      {"Exists with values and bad key", with_exprs({expr("Bad", "Exists", arr({str("x")}))}),
       "operator Exists takes no values"},
      {"DoesNotExist with values", with_exprs({expr("a", "DoesNotExist", arr({str("x")}))}),
       "operator DoesNotExist takes no values"},
      {"Gt plus", with_exprs({expr("a", "Gt", arr({str("+1")}))}), "operator Gt needs exactly one integer value"},
      {"Gt lone minus", with_exprs({expr("a", "Gt", arr({str("-")}))}), "operator Gt needs exactly one integer value"},
      {"Gt empty text", with_exprs({expr("a", "Gt", arr({str("")}))}), "operator Gt needs exactly one integer value"},
      {"Lt fraction", with_exprs({expr("a", "Lt", arr({str("1.5")}))}), "operator Lt needs exactly one integer value"},
      {"Lt two values", with_exprs({expr("a", "Lt", arr({str("1"), str("2")}))}),
       "operator Lt needs exactly one integer value"},
      {"Lt spaces", with_exprs({expr("a", "Lt", arr({str(" 1")}))}), "operator Lt needs exactly one integer value"},
      {"bad glob", with_exprs({expr("a", "NotGlob", arr({str("ok*"), str("[z-a]"), str("[")}))}),
       "glob \"[z-a]\": reversed range z-a"},
      {"bad key after operator", with_exprs({expr("A", "In", arr({str("x")}))}), "invalid label key \"A\""},
      {"first failing expression", with_exprs({expr("a", "Exists"), expr("b", "Nope"), str("x")}),
       "unknown operator \"Nope\""},
  };
  for (const auto& c : cases) {
    auto r = selector::read_selector(c.value);
    // Reading error() below needs a failed result, so a row that unexpectedly reads ends the test
    // here and the rows after it do not run.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(LabelSelector, GtAcceptsAnyIntegerText) {
  // Fifty digits do not fit a 64-bit integer, so the check has to go by the text and not by
  // converting it.
  for (std::string v : {std::string("-0"), std::string("007"), std::string(50, '9'), std::string("-") + std::string(50, '1')}) {
    auto r = selector::read_operator("k", "Gt", {v});
    ASSERT_TRUE(r) << v;
    // The text is kept as given: 007 does not become 7, and -0 keeps its sign.
    EXPECT_EQ(r->op.values(), std::vector<std::string>{v});
  }
}

using Tokens = std::vector<GlobToken>;
GlobToken lit(char32_t c) { return GlobLiteral{c}; }
// Ranges include both ends, and a single character is a range whose ends are equal, as in {a, a}.
GlobToken cls(std::vector<std::pair<char32_t, char32_t>> ranges, bool negated = false) {
  return GlobClass{std::move(ranges), negated};
}

TEST(Glob, Compiles) {
  // Adjacent stars fold into one run, but a ? between two stars keeps both. In [!]a] the !
  // negates, the first ] is a member because nothing precedes it, and the second ] closes the
  // class. A hyphen at either edge of a class is literal, and ^ has no special meaning. Ranges are
  // built from code points, not bytes, as the Greek row shows.
  struct Case {
    std::string pattern;
    Tokens tokens;
  } cases[] = {
      {"", {}},
      {"***", {GlobAnyRun{}}},
      {"*?*", {GlobAnyRun{}, GlobAnyChar{}, GlobAnyRun{}}},
      {"\\*\\?\\[", {lit('*'), lit('?'), lit('[')}},
      {"a]!-", {lit('a'), lit(']'), lit('!'), lit('-')}},
      {"[]]", {cls({{']', ']'}})}},
      {"[!]a]", {cls({{']', ']'}, {'a', 'a'}}, true)}},
      {"[^a]", {cls({{'^', '^'}, {'a', 'a'}})}},
      {"[a-]", {cls({{'a', 'a'}, {'-', '-'}})}},
      {"[-a]", {cls({{'-', '-'}, {'a', 'a'}})}},
      {"[!-a]", {cls({{'-', '-'}, {'a', 'a'}}, true)}},
      {"[a-a]", {cls({{'a', 'a'}})}},
      {"[a-cx\\]]", {cls({{'a', 'c'}, {'x', 'x'}, {']', ']'}})}},
      {"[a-\\z]", {cls({{'a', 'z'}})}},
      {"[\xCE\xB1-\xCF\x89]\xC3\xA9", {cls({{0x3B1, 0x3C9}}), lit(0xE9)}},  // Greek alpha to omega, then é
  };
  for (const auto& c : cases) {
    auto g = selector::compile_glob(c.pattern);
    ASSERT_TRUE(g) << c.pattern << ": " << g.error().message;
    EXPECT_EQ(g->source, c.pattern);
    EXPECT_EQ(g->tokens, c.tokens) << c.pattern;
  }
}

TEST(Glob, Refuses) {
  // The pattern [] counts as unterminated because a ] in first place is a member and nothing is
  // left to close the class. A backslash at the very end is reported as such even inside an open
  // class.
  struct Case {
    std::string pattern;
    std::string message;
  } cases[] = {
      {"[", "unterminated ["},
      {"[!", "unterminated ["},
      {"[abc", "unterminated ["},
      {"[]", "unterminated ["},
      {"abc\\", "trailing backslash"},
      {"[a\\", "trailing backslash"},
      {"[a-\\", "trailing backslash"},
      {"[z-a]", "reversed range z-a"},
      {"[\xCF\x89-\xCE\xB1]", "reversed range \xCF\x89-\xCE\xB1"},
  };
  for (const auto& c : cases) {
    auto g = selector::compile_glob(c.pattern);
    ASSERT_FALSE(g) << c.pattern;
    EXPECT_EQ(g.error().message, c.message) << c.pattern;
  }
  // The second value is a, a quote and a backslash. It fails before [z-a] is reported, and the
  // wrapped message shows the pattern with both the quote and the backslash escaped.
  auto first = selector::compile_glob_values({"ok", "a\"\\", "[z-a]"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "glob \"a\\\"\\\\\": trailing backslash");
}

}  // namespace
}  // namespace qn::spec
