// The envelope, the hand-written bodies of Layer, Bundle and Route, the
// instances with their key paths, and the value tree written back.
#include "spec/objects.hpp"

#include <gtest/gtest.h>

#include <string>

#include "spec/parse.hpp"

namespace qn::spec {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns one. After a parse failure the caller carries on with an empty table, so
// look at this failure first: a later message such as a missing field may just follow from it.
SpecValue toml(std::string_view text) {
  auto v = parse::parse_document(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().message) << "\n" << text;
  return v ? *v : SpecValue(SpecTable{});
}

// Success becomes the text ok, so accepted and refused documents can share one table of expected
// strings.
std::string doc_error(std::string_view text) {
  auto d = objects::read_document(toml(text));
  return d ? std::string("ok") : d.error().message;
}

// Metadata is an inline table on purpose. A [metadata] header would pull the kind line that
// with_kind appends into metadata instead of leaving it at the top level.
constexpr std::string_view kHead = "apiVersion = \"v1alpha1\"\nmetadata = { name = \"n\", owner = \"o\" }\n";

// The caller's text comes last, after the top-level keys, so it may add more of them or open table
// headers of its own.
std::string with_kind(std::string_view kind, std::string_view rest) {
  return std::string(kHead) + "kind = \"" + std::string(kind) + "\"\n" + std::string(rest);
}

TEST(Envelope, Messages) {
  // The rows follow the order of the checks: unknown top-level keys, apiVersion, kind, metadata,
  // then spec. Thus zeta is reported even though the version beside it is unsupported. Of several
  // unknown keys the first in byte order is named, and Kind sorts before zeta because capitals
  // come first. A version or kind of the wrong type gives the same message as a missing one. The
  // settings row overwrites the three characters of the quoted n at their offset in kHead, which
  // holds for the built text because with_kind starts with kHead.
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty", "", "missing apiVersion"},
      {"only version", "apiVersion = \"v1alpha1\"", "missing kind"},
      {"upper case key first", std::string(kHead) + "kind = \"Journey\"\nKind = 1\nzeta = 2",
       "unknown top-level key \"Kind\""},
      {"unknown key before version", "zeta = 1\napiVersion = \"beta1\"", "unknown top-level key \"zeta\""},
      {"version not a string", "apiVersion = 1", "missing apiVersion"},
      {"other version", "apiVersion = \"beta1\"", "unsupported apiVersion \"beta1\", expected \"v1alpha1\""},
      {"kind not a string", "apiVersion = \"v1alpha1\"\nkind = 4", "missing kind"},
      {"kind case", "apiVersion = \"v1alpha1\"\nkind = \"journey\"", "unknown kind \"journey\": a document's kind is one of Journey, Secret, RolloutPolicy, ApprovalPolicy, Placement, "
       "Settings, Layer, Bundle, Route; did you mean \"Journey\"?"},
      {"no metadata", "apiVersion = \"v1alpha1\"\nkind = \"Journey\"", "missing [metadata]"},
      {"metadata without owner", "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata.name = \"Bad Name\"",
       "metadata: missing field `owner`"},
      {"metadata extra key",
       "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata = { name = \"n\", owner = \"o\", title = \"t\" }",
       "metadata: unknown field `title`, expected one of `name`, `owner`, `description`, `labels`"},
      {"label value not a text",
       "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata = { name = \"n\", owner = \"o\", labels = { a = 5 } }",
       "metadata: invalid type: integer `5`, expected a string"},
      {"labels not a table",
       "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata = { name = \"n\", owner = \"o\", labels = 1 }",
       "metadata: invalid type: integer `1`, expected a map"},
      {"metadata of five", "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata = [\"n\", \"o\", \"d\", {}, 1]",
       "metadata: invalid length 5, expected fewer elements in array"},
      {"metadata of one", "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata = [\"n\"]",
       "metadata: invalid length 1, expected struct Metadata with 4 elements"},
      {"metadata a text", "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata = \"n\"",
       "metadata: invalid type: string \"n\", expected struct Metadata"},
      {"bundle without spec", with_kind("Bundle", ""), "spec: missing agentKind"},
      {"journey without spec", with_kind("Journey", ""), "spec: missing field `interval`"},
      {"settings without spec", with_kind("Settings", "").replace(kHead.find("\"n\""), 3, "\"vector\""), "ok"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the case name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(doc_error(c.text), c.message) << c.name;
}

TEST(Envelope, MetadataArrayForm) {
  // Metadata may also be an array filled by position: name, owner, description, labels. Two
  // elements are enough, since the last two fields are optional. The envelope table above refuses
  // one element and five.
  auto d = objects::read_document(toml(
      "apiVersion = \"v1alpha1\"\nkind = \"ApprovalPolicy\"\nmetadata = [\"n\", \"o\"]\nspec.anyHost = {}"));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->metadata.name, "n");
  EXPECT_EQ(d->metadata.owner, "o");
  EXPECT_FALSE(d->metadata.description);
  EXPECT_TRUE(d->metadata.labels.empty());
  EXPECT_EQ(d->kind, SpecKind::ApprovalPolicy);
  // The kind is held by the document and again by the body it carries, and the two have to agree.
  EXPECT_EQ(d->spec.kind(), SpecKind::ApprovalPolicy);
}

// The object name matters for Settings, where it selects the record to read. The other kinds here
// make do with the default.
std::string spec_error(SpecKind kind, std::string_view body, std::string_view name = "n") {
  SpecValue doc = toml(body);
  auto r = objects::read_spec(kind, name, doc);
  return r ? std::string("ok") : r.error().message;
}

// The three keys a Layer cannot do without, ending in a newline so that a row can append one more
// line and test just that field.
constexpr std::string_view kLayer = "precedence = 1\nagentKind = \"telegraf\"\nselector = {}\n";

TEST(Bodies, LayerBundleRouteMessages) {
  // A std::string copy, because a string_view cannot be joined to a literal with +.
  const std::string l(kLayer);
  // Unknown fields are refused before missing ones: zzz = 1 is named although precedence is absent
  // too. Precedence has to be an integer, so 3.0 and the text 3 both fail while -3 is fine. Tags
  // are checked in key order, so a is reported although b is written first. Array positions count
  // from zero, which makes the 2 in ["a", 2] element [1]. The agent's own kind is recognised but
  // refused with its own message.
  struct Case {
    const char* name;
    SpecKind kind;
    std::string body;
    std::string message;
  } cases[] = {
      {"layer empty", SpecKind::Layer, "", "missing or non-integer precedence"},
      {"key check first", SpecKind::Layer, "zzz = 1", "unknown field \"zzz\""},
      {"negative precedence", SpecKind::Layer, "precedence = -3\nagentKind = \"vector\"\nselector = {}", "ok"},
      {"float precedence", SpecKind::Layer, "precedence = 3.0", "missing or non-integer precedence"},
      {"text precedence", SpecKind::Layer, "precedence = \"3\"", "missing or non-integer precedence"},
      {"kind case", SpecKind::Layer, "precedence = 1\nagentKind = \"Telegraf\"", "unknown AgentKind \"Telegraf\""},
      {"kind number", SpecKind::Bundle, "agentKind = 1", "missing agentKind"},
      {"own kind", SpecKind::Route, "agentKind = \"quarnel-agent\"",
       "agentKind quarnel-agent is configured by Journey objects"},
      {"versions not text", SpecKind::Layer, l + "agentVersions = 1", "agentVersions must be a string"},
      {"lone wildcard", SpecKind::Layer, l + "agentVersions = \"*\"", "ok"},
      {"requirement forms", SpecKind::Layer, l + "agentVersions = \">= 1.2.3-rc.1+b5, < 2, ~1.2, ^0.9, =3.x, 1.*.*\"",
       "ok"},
      {"wildcard plus comparator", SpecKind::Layer, l + "agentVersions = \"*, 1\"",
       "agentVersions \"*, 1\": a wildcard requirement must be the only comparator"},
      {"leading zero", SpecKind::Layer, l + "agentVersions = \"01.2\"",
       "agentVersions \"01.2\": major version number has a leading zero"},
      {"no selector", SpecKind::Layer, "precedence = 1\nagentKind = \"telegraf\"",
       "missing selector (use selector = {} for every host)"},
      {"bad selector", SpecKind::Layer, "precedence = 1\nagentKind = \"telegraf\"\nselector = 1",
       "selector: selector must be a table"},
      {"tags not a table", SpecKind::Layer, l + "tags = 1", "tags must be a table"},
      {"tag value by key order", SpecKind::Layer, l + "tags = { b = 1, a = 2 }", "tags.a must be a string"},
      {"bundles text", SpecKind::Layer, l + "bundles = \"x\"",
       "bundles: invalid type: string \"x\", expected a sequence"},
      {"routes element", SpecKind::Layer, l + "routes = [\"a\", 2]",
       "routes: [1]: invalid type: integer `2`, expected a string"},
      {"usableBy empty", SpecKind::Route, "agentKind = \"vector\"\nusableBy = {}\noutput = {}", "ok"},
      {"usableBy key", SpecKind::Route, "agentKind = \"vector\"\nusableBy.team = 1", "unknown field \"team\""},
      {"usableBy text", SpecKind::Route, "agentKind = \"vector\"\nusableBy = \"x\"", "expected a table"},
      {"teams element", SpecKind::Route, "agentKind = \"vector\"\nusableBy.teams = [1]",
       "usableBy.teams: [0]: invalid type: integer `1`, expected a string"},
      {"output text", SpecKind::Route, "agentKind = \"vector\"\noutput = \"x\"", "route needs an [spec.output] table"},
      {"output missing", SpecKind::Route, "agentKind = \"vector\"", "route needs an [spec.output] table"},
      {"instances array", SpecKind::Bundle, "agentKind = \"vector\"\ninstances = []", "instances must be a table"},
  };
  for (const auto& c : cases) EXPECT_EQ(spec_error(c.kind, c.body), c.message) << c.name;
}

TEST(Bodies, LayerFieldsAsRead) {
  // Pads the version requirement with spaces and repeats a bundle name, to show that the reader
  // neither trims the one nor removes duplicates from the other.
  auto s = objects::read_spec(SpecKind::Layer, "n",
                              toml(std::string(kLayer) + "agentVersions = \" ^1 \"\nbundles = [\"b\", \"b\"]\n"));
  ASSERT_TRUE(s) << s.error().message;
  const Layer& l = *s->get<Layer>();
  // The value is optional, and the next line reads through it, so its absence has to end the test
  // here.
  ASSERT_TRUE(l.agent_versions);
  EXPECT_EQ(l.agent_versions->text, " ^1 ");
  EXPECT_EQ(l.bundles, (std::vector<std::string>{"b", "b"}));
  EXPECT_TRUE(l.routes.empty());
  EXPECT_TRUE(l.selector.empty());

  // A plugin that is not a string does not make the route fail to read. The accessor simply
  // returns nothing for it.
  auto r = objects::read_spec(SpecKind::Route, "n", toml("agentKind = \"telegraf\"\noutput = { plugin = 5 }"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->get<Route>()->output_plugin());
  r = objects::read_spec(SpecKind::Route, "n", toml("agentKind = \"telegraf\"\noutput = { plugin = \"outputs.x\" }"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<Route>()->output_plugin(), "outputs.x");
}

// The object's name decides which record type the body is read into. The match is exact: neither
// Vector nor the shortened elastic is accepted, and both messages list the valid names in the same
// order.
TEST(Bodies, SettingsRecordByName) {
  EXPECT_EQ(spec_error(SpecKind::Settings, "", "telegraf"), "ok");
  const std::string list = "telegraf, elastic-agent, vector, journeys, retention, assistant";
  EXPECT_EQ(spec_error(SpecKind::Settings, "", "Vector"),
            "unknown Settings object \"Vector\"; expected one of " + list);
  EXPECT_EQ(spec_error(SpecKind::Settings, "", "elastic"),
            "unknown Settings object \"elastic\"; expected one of " + list);
  // The listed fields are those of the vector record. The same pollTimeout line is accepted a few
  // lines below under elastic-agent, which shows that the name chose the field set.
  EXPECT_EQ(spec_error(SpecKind::Settings, "pollTimeout = \"1s\"", "vector"),
            "pollTimeout: unknown field `pollTimeout`, expected one of `renderLevel`, `pollInterval`, `heartbeat`");
  auto s = objects::read_spec(SpecKind::Settings, "elastic-agent", toml("pollTimeout = \"1s\""));
  ASSERT_TRUE(s);
  // The record is a variant, so this checks which alternative was filled and not just that the
  // read succeeded.
  EXPECT_TRUE(std::holds_alternative<ElasticSettings>(s->get<Settings>()->record));
  // A body without a name-dependent record reports its errors with a key path as well, here down
  // to the nested field.
  EXPECT_EQ(spec_error(SpecKind::Journey, "browser.startUrl = 1"),
            "browser.startUrl: invalid type: integer `1`, expected a string");
}

// The lookup result goes straight to read_instances, so a text without an instances key also tests
// how an absent table is handled: it counts as no instances.
std::string instances_error(std::string_view text) {
  SpecValue v = toml(text);
  auto r = objects::read_instances(v.as_table()->find("instances"));
  return r ? std::string("ok") : r.error().message;
}

TEST(Instances, Messages) {
  // Unquoted dots in a TOML header nest tables, so [instances.a.b] yields an instance a holding an
  // unknown field b. The hint rebuilds the key that was probably meant, following nested tables:
  // a.b.c when x = 1 sits below c, but a.b when the next key is options, which is an instance key.
  // There is no hint when the outer key already has a dot, or when the unknown field is not a
  // table, as with b = 1. In a merge entry the directive is checked before the key path, so Append
  // is reported ahead of the malformed key.
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"absent", "", "ok"},
      {"empty", "instances = {}", "ok"},
      {"array", "instances = []", "instances must be a table"},
      {"number", "instances.\"inputs.cpu\" = 5", "instances.\"inputs.cpu\": expected a table"},
      {"dotted header, instance keys below", "[instances.a.b]\noptions = {}",
       "instances.\"a\": unknown field \"b\"; instance keys are one quoted key: [spec.instances.\"a.b\"]"},
      {"dotted header, third part", "[instances.a.b.c]\nx = 1",
       "instances.\"a\": unknown field \"b\"; instance keys are one quoted key: [spec.instances.\"a.b.c\"]"},
      {"dotted header, empty table", "[instances.a.b]",
       "instances.\"a\": unknown field \"b\"; instance keys are one quoted key: [spec.instances.\"a.b\"]"},
      {"key with a dot gets no hint", "[instances.\"a.b\".c]\nx = 1", "instances.\"a.b\": unknown field \"c\""},
      {"first entry not a table", "instances.a = { b = 1, c = {} }", "instances.\"a\": unknown field \"b\""},
      {"ensure case", "instances.a.ensure = \"Present\"",
       "instances.\"a\".ensure must be \"present\" or \"absent\""},
      {"ensure bool", "instances.a.ensure = true", "instances.\"a\".ensure must be \"present\" or \"absent\""},
      {"options", "instances.a.options = 1", "instances.\"a\".options must be a table"},
      {"merge", "instances.a.merge = []", "instances.\"a\".merge must be a table"},
      {"directive before key", "instances.a.merge = { \"..\" = \"Append\" }",
       "instances.\"a\".merge.\"..\": directive must be append, replace or remove"},
      {"merge key", "instances.a.merge = { \"a..b\" = \"append\" }", "instances.\"a\".merge: empty segment in \"a..b\""},
      {"raw", "instances.a.raw = 1", "instances.\"a\".raw must be a string"},
      {"notes", "instances.a.notes = []", "instances.\"a\".notes must be a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(instances_error(c.text), c.message) << c.name;
}

TEST(Instances, FieldsAndMergeMap) {
  // TOML's single quotes keep the double quotes inside them, so the key path parser receives those
  // quotes as part of the merge key.
  SpecValue v = toml(R"T(
[instances.a]
ensure = "absent"
raw = "r"
merge = { "x.y" = "append", '"x".y' = "remove", '"x.y"' = "replace" }
[instances.b]
)T");
  auto r = objects::read_instances(v.as_table()->find("instances"));
  ASSERT_TRUE(r) << r.error().message;
  const Instance& a = r->at("a");
  EXPECT_EQ(a.ensure, Ensure::Absent);
  EXPECT_EQ(a.raw, "r");
  // "x".y and x.y read to the same path: the key later in byte order wins.
  ASSERT_EQ(a.merge.size(), 2u);
  // A double quote is byte 0x22 and x is 0x78, so the quoted spelling with remove is read first
  // and the plain spelling with append then replaces it.
  EXPECT_EQ(a.merge.at(KeyPath{{"x", "y"}}), MergeOp::Append);
  // Inside quotes the dot belongs to the segment. This is a path of one segment, separate from the
  // two-segment x.y above.
  EXPECT_EQ(a.merge.at(KeyPath{{"x.y"}}), MergeOp::Replace);
  // A header with no keys below it still creates an instance, equal to a default-constructed one.
  EXPECT_EQ(r->at("b"), Instance{});
}

TEST(KeyPath, Parse) {
  using Segs = std::vector<std::string>;
  // Quotes and backslashes are special in a segment that starts with a quote. In a"b and a\b they
  // are ordinary characters. Inside quotes a backslash is dropped and the next character kept as
  // it is, so \n gives the letter n and not a line feed. Spaces are not trimmed, and an empty
  // segment is possible if written as a pair of quotes.
  struct Ok {
    std::string text;
    Segs segments;
  } oks[] = {
      {"a.b", {"a", "b"}},
      {"\"a.b\".c", {"a.b", "c"}},
      {"\"\"", {""}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"\"a\\nb\\\\\"", {"anb\\"}},
      {"a\"b", {"a\"b"}},
      {"a\\b. c ", {"a\\b", " c "}},
      {"x.\"\".y", {"x", "", "y"}},
  };
  for (const auto& c : oks) {
    auto p = KeyPath::parse(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().message;
    EXPECT_EQ(p->segments, c.segments) << c.text;
  }
  // After a closing quote there must be a dot or the end of the text. Anything else is named in
  // the message, with a tab shown as \t and a single quote escaped. A text that ends right after a
  // backslash is a dangling escape, not an unterminated quote.
  struct Bad {
    std::string text;
    std::string message;
  } bads[] = {
      {"", "empty segment in \"\""},
      {".a", "empty segment in \".a\""},
      {"a.", "empty segment in \"a.\""},
      {"a..b", "empty segment in \"a..b\""},
      {"\"a\"b", "unexpected 'b' after quoted segment in \"\\\"a\\\"b\""},
      {"\"a\"\"", "unexpected '\"' after quoted segment in \"\\\"a\\\"\\\"\""},
      {"\"a\"'", "unexpected '\\'' after quoted segment in \"\\\"a\\\"'\""},
      {"\"a\"\t", "unexpected '\\t' after quoted segment in \"\\\"a\\\"\\t\""},
      {"\"abc", "unterminated quote in \"\\\"abc\""},
      {"\"abc\\", "dangling escape"},
  };
  for (const auto& c : bads) {
    auto p = KeyPath::parse(c.text);
    // Ends the test if a bad path parses, since the next line needs the error.
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message, c.message) << c.text;
  }
}

TEST(KeyPath, TextReadsBackToTheSameKey) {
  // The text written for a key path uses only the escapes that parse reads:
  // keys holding control characters, quotes or backslashes survive the trip.
  const std::vector<std::vector<std::string>> paths = {
      {"a", "b"},       {"a.b", "c"},       {""},           {"tab\there", "x"}, {"line\nfeed"},
      {"q\"uote"},      {"back\\slash"},    {"\\n"},        {"nul", std::string(1, '\0')},
      {"esc\x1B", "\u0301combining"},      {"caf\xC3\xA9"}, {" lead", "trail "}, {"-_AZaz09"},
  };
  for (const auto& segs : paths) {
    // Built from segments directly and not by parsing, so the keys can hold characters that are
    // awkward to write, such as a zero byte.
    const KeyPath path{segs};
    const std::string text = path.to_text();
    auto back = KeyPath::parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    // Compares segments and not text: one path can have several spellings, so what has to survive
    // is the list of keys.
    EXPECT_EQ(back->segments, segs) << text;
  }
  EXPECT_EQ((KeyPath{{"tags", "host"}}).to_text(), "tags.host");
  // A dot, a space or an empty segment each force quotes. Without them the dot would split a.b in
  // two, and the empty segment would be refused on reading.
  EXPECT_EQ((KeyPath{{"a.b", "c d", ""}}).to_text(), "\"a.b\".\"c d\".\"\"");
  // The tab is written raw between the quotes. Written as \t it would read back as the letter t.
  EXPECT_EQ((KeyPath{{"t\tb"}}).to_text(), "\"t\tb\"");
}

TEST(ValueTree, DefaultsAndOmissions) {
  // Carries empty labels, empty selector parts and a padded timeout, and leaves out evidence and
  // allowHosts, so that both dropping and filling in can be seen in the written tree.
  auto doc = objects::read_document(toml(R"T(
apiVersion = "v1alpha1"
kind = "Journey"
metadata = { name = "j", owner = "o", labels = {} }
[spec]
interval = "1m"
timeout = " 10s "
selector = { matchLabels = {}, matchExpressions = [] }
script = "s"
browser.startUrl = "https://a"
)T"));
  ASSERT_TRUE(doc) << doc.error().message;
  const SpecValue tree = objects::document_to_value(*doc);
  // Defaults are spelled out: evidence = true and an empty allowHosts appear although the source
  // had neither. Empty labels and empty selector lists disappear, but the selector itself stays as
  // an empty table. The timeout keeps its spaces.
  const SpecValue expected = toml(R"T(
apiVersion = "v1alpha1"
kind = "Journey"
metadata = { name = "j", owner = "o" }
[spec]
interval = "1m"
timeout = " 10s "
selector = {}
script = "s"
evidence = true
browser = { startUrl = "https://a", allowHosts = [] }
)T");
  EXPECT_EQ(tree, expected);
}

TEST(ValueTree, BodiesOfEveryKind) {
  // Each kind has its own rule for empty values. A Layer drops empty bundles, tags and instances,
  // while a RolloutPolicy keeps an empty agentKinds and gains an empty guardrails. A Route without
  // teams loses usableBy altogether. An instance with ensure = present and empty options shrinks
  // to an empty table but keeps its name. Merge keys are rewritten in their shortest spelling:
  // quoted x and y become x.y, while p.q keeps its quotes because its dot is part of the name.
  struct Case {
    const char* name;
    SpecKind kind;
    // Passed as the object name for each row and left empty where the kind is not Settings.
    std::string settings_name;
    std::string body;
    std::string tree;
  } cases[] = {
      {"secret defaults", SpecKind::Secret, "", "grant = {}\nconstraints = {}",
       "minAssurance = \"low\"\ngrant = {}\nconstraints = { charset = \"any\" }"},
      {"layer", SpecKind::Layer, "",
       "precedence = -2\nagentKind = \"vector\"\nselector = {}\nbundles = []\ntags = {}\ninstances = {}",
       "precedence = -2\nagentKind = \"vector\"\nselector = {}"},
      {"layer unsigned", SpecKind::Layer, "", "precedence = 0\nagentKind = \"vector\"\nselector = {}",
       "precedence = 0\nagentKind = \"vector\"\nselector = {}"},
      {"route without teams", SpecKind::Route, "", "agentKind = \"vector\"\nusableBy.teams = []\noutput = {}",
       "agentKind = \"vector\"\noutput = {}"},
      {"route teams", SpecKind::Route, "", "agentKind = \"vector\"\nusableBy.teams = [\"t\"]\noutput = { b = 1, a = 2 }",
       "agentKind = \"vector\"\nusableBy = { teams = [\"t\"] }\noutput = { a = 2, b = 1 }"},
      {"instances", SpecKind::Bundle, "",
       "agentKind = \"vector\"\n[instances.a]\nensure = \"absent\"\n[instances.b]\nensure = \"present\"\noptions = {}\n"
       "[instances.c]\nmerge = { '\"x\".\"y\"' = \"remove\", '\"p.q\"' = \"append\" }",
       "agentKind = \"vector\"\ninstances = { a = { ensure = \"absent\" }, b = {}, c = { merge = { \"x.y\" = "
       "\"remove\", '\"p.q\"' = \"append\" } } }"},
      {"rollout", SpecKind::RolloutPolicy, "", "appliesTo.agentKinds = []\nstages = [{ name = \"s\", selector = {} }]",
       "appliesTo = { agentKinds = [] }\nstages = [{ name = \"s\", selector = {} }]\nguardrails = {}"},
      {"placement", SpecKind::Placement, "", "among = {}\ncount = 3\nlabel = {}",
       "among = {}\ncount = 3\nlabel = {}"},
      {"settings one key", SpecKind::Settings, "telegraf", "renderLevel = 2", "renderLevel = 2"},
      {"settings empty lists", SpecKind::Settings, "journeys", "metricLabels = []", ""},
      {"heartbeat", SpecKind::Settings, "vector", "heartbeat = {}", "heartbeat = {}"},
  };
  for (const auto& c : cases) {
    auto spec = objects::read_spec(c.kind, c.settings_name, toml(c.body));
    ASSERT_TRUE(spec) << c.name << ": " << spec.error().message;
    // The expected text is parsed too, so the comparison is between trees, and spacing or quoting
    // style in the rows does not matter.
    EXPECT_EQ(objects::spec_to_value(*spec), toml(c.tree)) << c.name;
  }
}

TEST(ValueTree, EqualForEquivalentSources) {
  // If both sources failed to read, two default values would be compared and could match. The
  // EXPECT inside has marked the test as failed by then.
  auto tree = [](std::string_view text) {
    auto d = objects::read_document(toml(text));
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? objects::document_to_value(*d) : SpecValue();
  };
  // Everything is inline here and the merge key is written with a quoted first segment. The second
  // source uses headers and plain a.b, and both keys read to the path a, b.
  const std::string a = R"T(
apiVersion = "v1alpha1"
kind = "Bundle"
metadata = { owner = "o", name = "b" }
spec = { agentKind = "telegraf", instances = { "inputs.x" = { merge = { '"a".b' = "append" } } } }
)T";
  // The merge table comes before [spec], which TOML allows because a deeper header creates its
  // parents implicitly and the parent may be defined later, once.
  const std::string b = R"T(
[spec.instances."inputs.x".merge]
"a.b" = "append"
[spec]
agentKind = "telegraf"
[metadata]
name = "b"
owner = "o"
)T";
  // The two top-level keys go in front because after the last header they would land inside
  // metadata. They also come in the opposite order from the first source, which must not affect
  // the tree.
  EXPECT_EQ(tree(a), tree(std::string("kind = \"Bundle\"\napiVersion = \"v1alpha1\"\n") + b));
}

}  // namespace
}  // namespace qn::spec
