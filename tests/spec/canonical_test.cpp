// Canonical text: layout, inline rule, string/float/key forms and comments.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "spec/canonical.hpp"
#include "spec/file.hpp"
#include "spec/objects.hpp"
#include "spec/parse.hpp"

namespace qn::spec {
namespace {

// A text that does not parse records a failure and comes back empty, so the calling test goes on
// and its own comparison fails too.
std::string canonical_of(std::string_view path, std::string_view text) {
  auto f = file::parse_spec_file(path, text);
  if (!f) {
    ADD_FAILURE() << "not valid: " << f.error().front().message;
    return {};
  }
  return f->canonical;
}

TEST(Canonical, RolloutPolicyExample) {
  // Source keys in another order, stage keys shuffled, comments absent.
  const std::string source = R"T(
kind = "RolloutPolicy"
apiVersion = "v1alpha1"
[spec]
guardrails.minInSyncRatio = 0.9
appliesTo.agentKinds = ["telegraf"]
[[spec.stages]]
bakeTime = "1h"
selector.matchLabels.ring = "0"
name = "first"
[[spec.stages]]
selector = {}
name = "second"
[metadata]
owner = "platform"
name = "rollout"
)T";
  // Keys come out in a fixed order, here selector before bakeTime, while the stages keep theirs.
  // The guardrails header has to follow the plain entries of [spec], because a key written after
  // it would belong to the new table.
  EXPECT_EQ(canonical_of("policies/rollout/r.toml", source),
            R"T(apiVersion = "v1alpha1"
kind = "RolloutPolicy"

[metadata]
name = "rollout"
owner = "platform"

[spec]
appliesTo = { agentKinds = ["telegraf"] }

[[spec.stages]]
name = "first"
selector = { matchLabels = { ring = "0" } }
bakeTime = "1h"

[[spec.stages]]
name = "second"
selector = {}

[spec.guardrails]
minInSyncRatio = 0.9
)T");
}

TEST(Canonical, LayerExampleWithHeaderlessTables) {
  // The two instances are given in reverse and come out sorted by key. [spec.instances] holds
  // nothing but tables and gets no header line.
  const std::string source = R"T(
apiVersion = "v1alpha1"
kind = "Layer"
[metadata]
name = "base"
owner = "platform"
[spec]
agentKind = "telegraf"
selector = {}
precedence = 10
[spec.instances."outputs.file"]
ensure = "absent"
[spec.instances."inputs.cpu".options]
percpu = true
)T";
  const std::string text = canonical_of("layers/base.toml", source);
  // If the text is empty after a failed parse, find gives npos and substr throws, which ends the
  // test here.
  const std::string spec_part = text.substr(text.find("[spec]"));
  EXPECT_EQ(spec_part, R"T([spec]
precedence = 10
agentKind = "telegraf"
selector = {}

[spec.instances."inputs.cpu".options]
percpu = true

[spec.instances."outputs.file"]
ensure = "absent"
)T");
}

TEST(Canonical, StringForms) {
  // The multi-line literal form needs a line feed in the text and contents that can stand between
  // ''' marks unescaped. A carriage return, ESC, three quotes in a row, or a quote at the very
  // end, which would run into the closing mark, force the escaped one-line form; a tab may stay.
  // TOML drops a line feed directly after the opening mark, so the writer adds one, and a text
  // that starts with its own line feed shows two.
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain", "\"plain\""},
      {"line 1\nline 2\n\tindented", "'''\nline 1\nline 2\n\tindented'''"},
      {"crlf\r\nline", "\"crlf\\r\\nline\""},
      {"ends in quote\nit's'", "\"ends in quote\\nit's'\""},
      {"three '''\nquotes", "\"three '''\\nquotes\""},
      {"no line feed, however long " + std::string(200, 'x'), "\"no line feed, however long " +
                                                                  std::string(200, 'x') + "\""},
      {"q\"b\\s\b\f\x1B\x7F", "\"q\\\"b\\\\s\\b\\f\\u001B\\u007F\""},
      {"c1 \xC2\x85 and \xC2\xA0 nbsp", "\"c1 \\u0085 and \xC2\xA0 nbsp\""},
      {"esc in ml\n\x1B", "\"esc in ml\\n\\u001B\""},
      {"\nleading line feed", "'''\n\nleading line feed'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical::string_text(c.text), c.expected) << c.text;
}

TEST(Canonical, KeyAndFloatForms) {
  // Quotes appear where a bare key would not do: inputs.cpu would read back as two nested keys,
  // and an empty key or one with a space would not parse.
  EXPECT_EQ(canonical::key_text("elastic-agent"), "elastic-agent");
  EXPECT_EQ(canonical::key_text("inputs.cpu"), "\"inputs.cpu\"");
  EXPECT_EQ(canonical::key_text(""), "\"\"");
  EXPECT_EQ(canonical::key_text("a b"), "\"a b\"");
  EXPECT_EQ(canonical::key_text("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // 1e15 and 0.0001 are still written out, while 1e16 and 1e-5 take the exponent form. The .0 on
  // whole numbers keeps them floats, since 3 would read back as an integer.
  struct F {
    double v;
    const char* text;
  } floats[] = {{1e16, "1e16"},     {1e15, "1000000000000000.0"}, {0.00001, "1e-5"}, {0.0001, "0.0001"},
                {-0.0, "-0.0"},     {3.0, "3.0"},                 {0.5, "0.5"},      {1.5e-5, "1.5e-5"},
                {1.2345678901234568e17, "1.2345678901234568e17"}};
  for (const auto& f : floats) EXPECT_EQ(canonical::float_text(f.v), f.text) << f.text;
}

TEST(Canonical, InlineRuleInsideNestedTableKeys) {
  // The last argument says whether the table sits inside one of the nested-table keys, where its
  // size and entry count decide.
  auto opts = [](std::string_view inner) {
    return canonical::is_inline("t", SpecTable{{"a", SpecValue(std::string(inner))}}, true);
  };
  // { a = "…" } is 10 bytes plus the string's own length.
  EXPECT_TRUE(opts(std::string(70, 'x')));   // 80 bytes
  EXPECT_FALSE(opts(std::string(71, 'x')));  // 81 bytes
  // Rendered, these four entries take 42 bytes and the five below 52, both far under 80, so the
  // fifth is refused for the count and not for the size.
  const SpecTable four{{"a", SpecValue(true)}, {"b", SpecValue(true)}, {"c", SpecValue(true)}, {"d", SpecValue(true)}};
  EXPECT_TRUE(canonical::is_inline("t", four, true));
  SpecTable five = four;
  five.set("e", SpecValue(true));
  EXPECT_FALSE(canonical::is_inline("t", five, true));
  EXPECT_FALSE(canonical::is_inline("t", four, false)) << "outside nested-table keys tables get headers";
  // These tables are inline although the last argument is false: one under browser, even with five
  // entries, one holding just a secretRef, and the empty one.
  EXPECT_TRUE(canonical::is_inline("browser", five, false)) << "always-inline key";
  EXPECT_TRUE(canonical::is_inline("db", SpecTable{{"secretRef", SpecValue("X")}}, false));
  EXPECT_TRUE(canonical::is_inline("t", SpecTable{}, false));
  // A table among the values rules out the inline form, even an empty one that would be inline by
  // itself; so does an array that holds a table.
  EXPECT_FALSE(canonical::is_inline("t", SpecTable{{"sub", SpecValue(SpecTable{})}}, true));
  EXPECT_FALSE(canonical::is_inline(
      "t", SpecTable{{"arr", SpecValue(SpecArray{SpecValue(SpecTable{{"k", SpecValue(1.0)}})})}}, true));
}

// Already canonical, so it serves as the head of both the sources and the expected texts. It ends
// inside [spec]: a line appended directly becomes an entry of that table.
constexpr std::string_view kLayerHead = R"T(apiVersion = "v1alpha1"
kind = "Layer"

[metadata]
name = "base"
owner = "platform"

[spec]
precedence = 1
agentKind = "telegraf"
selector = {}
)T";

TEST(Canonical, OptionsTablesInlineBySizeAndEntries) {
  // Inside options: 4 scalar entries of exactly 80 bytes inline; 81 bytes or a
  // fifth entry give a sub-table with its own header.
  const std::string fits = R"T(deep = { a = "xxxxxxxxxxxxxxx", b = "xxxxxxxxxxxxxxx", c = "xxxxxxxxxxxxxx", d = true })T";
  // The 7 bytes taken off are "deep = ", because the limit counts the table from brace to brace
  // without its key.
  ASSERT_EQ(fits.size() - 7, 80u);
  // long has one x more than deep and so reaches 81 bytes. five takes only 37 bytes and loses the
  // inline form for its fifth entry.
  const std::string source = std::string(kLayerHead) + R"T(
[spec.instances."inputs.cpu".options]
)T" + fits + R"T(
long = { a = "xxxxxxxxxxxxxxx", b = "xxxxxxxxxxxxxxx", c = "xxxxxxxxxxxxxxx", d = true }
five = { a = 1, b = 2, c = 3, d = 4, e = 5 }
)T";
  EXPECT_EQ(canonical_of("layers/b.toml", source), std::string(kLayerHead) + R"T(
[spec.instances."inputs.cpu".options]
)T" + fits + R"T(

[spec.instances."inputs.cpu".options.five]
a = 1
b = 2
c = 3
d = 4
e = 5

[spec.instances."inputs.cpu".options.long]
a = "xxxxxxxxxxxxxxx"
b = "xxxxxxxxxxxxxxx"
c = "xxxxxxxxxxxxxxx"
d = true
)T");
}

TEST(Canonical, TagsMergeKeysAndOutputs) {
  // Merge keys are paths written inside a TOML key, and they come out with no more quoting than
  // needed: tags."host" loses its inner quotes, while "a.b" keeps them because its dot would
  // otherwise split the segment in two.
  const std::string source = std::string(kLayerHead) + R"T(tags = { b = "2", a = "1" }
[spec.instances."inputs.cpu".merge]
'tags."host"' = "replace"
"\"a.b\".c" = "append"
)T";
  EXPECT_EQ(canonical_of("layers/b.toml", source), std::string(kLayerHead) + R"T(
[spec.tags]
a = "1"
b = "2"

[spec.instances."inputs.cpu".merge]
"\"a.b\".c" = "append"
"tags.host" = "replace"
)T");
}

// Merge keys whose quoted segments hold control characters, quotes or
// backslashes keep their segments through the canonical text and back.
TEST(Canonical, MergeKeysWithControlCharactersSurviveTheRoundTrip) {
  // Each key is decoded twice, first as a TOML string and then as a path. In the third one TOML
  // turns \\\" into \", and the path reader turns that into a plain quote, giving the segment
  // q"uote.
  const std::string source = std::string(kLayerHead) + R"T([spec.instances."inputs.cpu".merge]
"\"tab\tkey\".x" = "append"
"\"new\nline\".\"nul\u0000\"" = "remove"
"\"q\\\"uote\".\"back\\\\slash\"" = "replace"
"\"esc\u001b\"" = "append"
)T";
  const std::map<KeyPath, MergeOp> want = {
      {KeyPath{{"tab\tkey", "x"}}, MergeOp::Append},
      {KeyPath{{"new\nline", std::string("nul\0", 4)}}, MergeOp::Remove},
      {KeyPath{{"q\"uote", "back\\slash"}}, MergeOp::Replace},
      {KeyPath{{"esc\x1B"}}, MergeOp::Append},
  };
  // A document of another kind gives an empty map, which fails the comparison without a null
  // pointer being followed.
  auto merge_of = [](const SpecFile& f) {
    const Layer* layer = f.document.spec.get<Layer>();
    return layer ? layer->instances.at("inputs.cpu").merge : std::map<KeyPath, MergeOp>{};
  };
  auto first = file::parse_spec_file("layers/b.toml", source);
  ASSERT_TRUE(first) << first.error().front().message;
  EXPECT_EQ(merge_of(*first), want);
  auto second = file::parse_spec_file("layers/b.toml", first->canonical);
  ASSERT_TRUE(second) << second.error().front().message << "\n" << first->canonical;
  EXPECT_EQ(merge_of(*second), want) << first->canonical;
  EXPECT_EQ(second->canonical, first->canonical);
}

TEST(Canonical, JourneySecretsAndArrays) {
  // Reading normalizes values as well as layout: the integer 1 in the selector becomes "1", the
  // list form of a secret becomes a secretRef table, and allowHosts and evidence are written out
  // though the source leaves them unset.
  const std::string source = R"T(apiVersion = "v1alpha1"
kind = "Journey"
[metadata]
name = "login"
owner = "web"
[spec]
script = """
app.goto('/')
"""
interval = "5m"
timeout = "30s"
selector.matchExpressions = [{ key = "zone", operator = "In", values = ["a", 1] }]
[spec.browser]
startUrl = "https://example.test/"
[spec.secrets]
pw = { secretRef = "PW" }
user = ["USER"]
)T";
  EXPECT_EQ(canonical_of("journeys/login.toml", source), R"T(apiVersion = "v1alpha1"
kind = "Journey"

[metadata]
name = "login"
owner = "web"

[spec]
interval = "5m"
timeout = "30s"
selector = { matchExpressions = [{ key = "zone", operator = "In", values = ["a", "1"] }] }
browser = { allowHosts = [], startUrl = "https://example.test/" }
evidence = true
script = '''
app.goto('/')
'''

[spec.secrets]
pw = { secretRef = "PW" }
user = { secretRef = "USER" }
)T");
}

TEST(Canonical, CommentsCarriedOver) {
  // The delimiter T is needed: the script has a parenthesis followed by a quote, which would end a
  // plain raw string. The script has no line feed, so it is rendered on one line, and its trailing
  // comment goes with it.
  const std::string doc = R"T(# leading comment
apiVersion = "v1alpha1"  # the version
kind = "Journey"
  # above metadata (indented)
[metadata]  # header comment is dropped
# above name
name = "login"
owner = "web"
[spec]
interval = "1m"
timeout = "10s"  # short
selector = {}
script = """
app.goto('/')"""  # after a multi-line string
# above the browser header moves above its entry line
[spec.browser]
# inside an inline-rendered table: dropped
startUrl = "https://a.test/"
[spec.secrets]
# above pw
pw = { secretRef = "PW" }  # trailing pw

# tail 1
# tail 2
)T";
  EXPECT_EQ(canonical_of("journeys/login.toml", doc), R"T(# leading comment
apiVersion = "v1alpha1"  # the version
kind = "Journey"

# above metadata (indented)
[metadata]
# above name
name = "login"
owner = "web"

[spec]
interval = "1m"
timeout = "10s"  # short
selector = {}
# above the browser header moves above its entry line
browser = { allowHosts = [], startUrl = "https://a.test/" }
evidence = true
script = "app.goto('/')"  # after a multi-line string

[spec.secrets]
# above pw
pw = { secretRef = "PW" }  # trailing pw

# tail 1
# tail 2
)T");
}

// A document read as TOML 1.1 renders as the same document in the forms
// TOML 1.0 has: its \x and \e escapes, its inline tables over lines with
// trailing commas are written as the canonical text writes any string and
// inline table, and its comments are carried over (those inside an inline
// table dropped, as those inside an array are).
TEST(Canonical, TheFormsOfTomlOneOneRenderAsTheirOneZeroTwin) {
  const std::string one_one = R"T(# leading
apiVersion = "v1alpha1"
kind = "Journey"
[metadata]
name = "login"
owner = "web"
description = "caf\xe9 \e[1m \x7f"  # after the description
[spec]
interval = "1m"
timeout = "10s"
selector = {
  matchLabels = { env = "demo", }, # inside an inline table: dropped
}
script = "app.goto('/')"
# above the browser
browser = {
  startUrl = "https://a.test/",
  allowHosts = [
    "a.test",
  ],
}
[spec.secrets]
# above pw
"p\x77" = { secretRef = "PW", }  # trailing pw
)T";
  const std::string one_zero = R"T(# leading
apiVersion = "v1alpha1"
kind = "Journey"
[metadata]
name = "login"
owner = "web"
description = "caf\u00e9 \u001b[1m \u007f"  # after the description
[spec]
interval = "1m"
timeout = "10s"
selector = { matchLabels = { env = "demo" } }
script = "app.goto('/')"
# above the browser
browser = { startUrl = "https://a.test/", allowHosts = ["a.test"] }
[spec.secrets]
# above pw
pw = { secretRef = "PW" }  # trailing pw
)T";
  const std::string text = canonical_of("journeys/login.toml", one_one);
  // Two texts that both failed to parse would be equal too, as empty strings, so the exact text is
  // pinned next.
  EXPECT_EQ(text, canonical_of("journeys/login.toml", one_zero));
  EXPECT_EQ(text, R"T(# leading
apiVersion = "v1alpha1"
kind = "Journey"

[metadata]
name = "login"
owner = "web"
description = "café \u001B[1m \u007F"  # after the description

[spec]
interval = "1m"
timeout = "10s"
selector = { matchLabels = { env = "demo" } }
# above the browser
browser = { allowHosts = ["a.test"], startUrl = "https://a.test/" }
evidence = true
script = "app.goto('/')"

[spec.secrets]
# above pw
pw = { secretRef = "PW" }  # trailing pw
)T");
  EXPECT_EQ(canonical_of("journeys/login.toml", text), text);
}

TEST(Canonical, CommentsOfHeaderlessTablesMoveOnceThenStay) {
  const std::string source = R"T(apiVersion = "v1alpha1"
kind = "Layer"
[metadata]
name = "base"
owner = "platform"
[spec]
precedence = 1
agentKind = "telegraf"
selector = {}
# about the instances
[spec.instances]
[spec.instances."inputs.cpu".options]
percpu = true
)T";
  const std::string first = canonical_of("layers/b.toml", source);
  // The first pass puts the comment below the last entry of [spec], before the blank line. Read
  // back, it precedes the next header and is attached to that one, so the second pass prints it
  // after the blank line.
  EXPECT_NE(first.find("selector = {}\n# about the instances\n\n[spec.instances"), std::string::npos) << first;
  const std::string second = canonical_of("layers/b.toml", first);
  EXPECT_NE(second.find("selector = {}\n\n# about the instances\n[spec.instances"), std::string::npos) << second;
  EXPECT_EQ(canonical_of("layers/b.toml", second), second);
}

TEST(Canonical, CollectCommentsPaths) {
  // An element of an array of tables adds its zero-based index to the path, so # c above the
  // second [[arr]] is stored under arr, 1, and [arr.sub] goes through that latest element. Of the
  // dotted key y.z only y is recorded.
  const auto c = canonical::collect_comments(R"T(# a
x = 1 # after x
[t] # dropped
# b
y.z = 2
[[arr]]
# c
[[arr]]
# d
[arr.sub]
v = [ # inside arrays: dropped
  1,
]
# end
)T");
  using P = canonical::Path;
  EXPECT_EQ(c.before.at(P{"x"}), std::vector<std::string>{"# a"});
  EXPECT_EQ(c.after.at(P{"x"}), "# after x");
  EXPECT_EQ(c.before.at((P{"t", "y"})), std::vector<std::string>{"# b"});
  EXPECT_EQ(c.before.at((P{"arr", "1"})), std::vector<std::string>{"# c"});
  EXPECT_EQ(c.before.at((P{"arr", "1", "sub"})), std::vector<std::string>{"# d"});
  EXPECT_EQ(c.tail, std::vector<std::string>{"# end"});
  EXPECT_EQ(c.before.size(), 4u);
  EXPECT_EQ(c.after.size(), 1u);
  // Text that does not parse gives an empty result rather than an error.
  EXPECT_TRUE(canonical::collect_comments("x = = 1").empty());
}

}  // namespace
}  // namespace qn::spec
