// Record readers of spec bodies: forms, defaults, messages and field paths.
#include <gtest/gtest.h>

#include <string>

#include "spec/objects.hpp"
#include "spec/parse.hpp"

namespace qn::spec {
namespace {

// Reads spec records from small TOML texts and checks field values, defaults, and the path and
// message of each failure. A text is parsed, the value under b is taken as the body, and
// objects::read_record turns it into a struct or an error. Paths start below b, so "." means the
// body itself. A record can be written as a table by key or as an array by position, and both
// forms are tested. Failures are mostly listed in tables that one template runs for a given record
// type.
SpecValue toml(std::string_view text) {
  auto v = parse::parse_document(text);
  // EXPECT is used because gtest's ASSERT macros work only in functions that return void. A failed
  // parse is recorded and a default value returned.
  EXPECT_TRUE(v) << (v ? "" : v.error().message);
  return v ? *v : SpecValue();
}

// The body under key `b` of a small TOML text.
SpecValue body(std::string_view text) {
  SpecValue doc = toml(text);
  const SpecValue* b = doc.as_table()->find("b");
  // Without a key b the body is an empty table, which is how an empty text comes to test a record
  // with no fields.
  return b ? *b : SpecValue(SpecTable{});
}

// Holds just the required keys and ends in a line break, so a test can append further b. lines.
// The delimiter T is needed because the script contains a closing parenthesis followed by a quote,
// which would end a plain raw string early.
constexpr std::string_view kJourney = R"T(
b.interval = "5m"
b.timeout = "30s"
b.selector = {}
b.script = "app.goto('/')"
)T";

TEST(JourneyRecord, RequiredKeysOnlyTakeDefaults) {
  auto j = objects::read_record<Journey>(body(kJourney));
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->interval, "5m");
  EXPECT_EQ(j->timeout, "30s");
  EXPECT_TRUE(j->selector.empty());
  EXPECT_TRUE(j->secrets.empty());
  // Evidence is on unless the body turns it off.
  EXPECT_TRUE(j->evidence);
  EXPECT_FALSE(j->browser);
  EXPECT_FALSE(j->desktop);
  // With neither browser nor desktop in the body there is no target, yet the record itself reads.
  EXPECT_FALSE(objects::journey_target(*j));
}

TEST(JourneyRecord, TargetFollowsWhichOfBrowserAndDesktopIsPresent) {
  // The constant is copied into a std::string first, so that more text can be joined to it.
  auto browser = objects::read_record<Journey>(body(std::string(kJourney) + R"(
b.browser = { startUrl = "https://x.test/", allowHosts = ["x.test"], viewport = [1024, 768] }
)"));
  ASSERT_TRUE(browser) << browser.error().text();
  auto t = objects::journey_target(*browser);
  ASSERT_TRUE(t && t->is_browser());
  EXPECT_EQ(t->browser()->start_url, "https://x.test/");
  EXPECT_EQ(t->browser()->allow_hosts, std::vector<std::string>{"x.test"});
  EXPECT_EQ(t->browser()->viewport, (Viewport{1024, 768}));

  auto desktop = objects::read_record<Journey>(body(std::string(kJourney) + "b.desktop.app = \"Notepad\"\n"));
  ASSERT_TRUE(desktop);
  t = objects::journey_target(*desktop);
  ASSERT_TRUE(t && t->is_desktop());
  EXPECT_EQ(t->desktop()->app, "Notepad");

  auto both = objects::read_record<Journey>(
      body(std::string(kJourney) + "b.desktop.app = \"N\"\nb.browser.startUrl = \"http://a\"\n"));
  ASSERT_TRUE(both) << "both targets read; the check refuses them later";
  // Two targets give the same answer as none, so an empty result alone does not tell a caller
  // which of the two it was.
  EXPECT_FALSE(objects::journey_target(*both));
}

struct Failure {
  const char* name;
  std::string text;  // TOML with the body under b
  std::string path;
  std::string message;
};

// Each case must fail to read. The ASSERT leaves this function at the first one that succeeds,
// since there is no error to compare, but the calling test goes on after it. The two EXPECT lines
// let later cases run after a wrong path or message.
template <class T>
void expect_failures(const std::vector<Failure>& cases) {
  for (const auto& c : cases) {
    auto r = objects::read_record<T>(body(c.text));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().path.text(), c.path) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// Keys that are present are read before missing ones are looked for: interval = 30 alone reports
// its type, not the absent timeout. Present keys are taken in sorted order, so a bad browser is
// reported before a bad timeout written above it. Missing fields are reported in field order, at
// the path of the record that lacks them. A u32 ends at 4294967295, so 4294967296 is one too many,
// and 1280.0 is refused although it is whole.
TEST(JourneyRecord, FailuresWithPathsAndMessages) {
  const std::string j(kJourney);
  // For a short array, the length in the message is the position of the first required field
  // without an element, not the size of the array. The body with three elements lacks browser,
  // desktop and secrets, which may be left out, and then script at index 6, hence "invalid length
  // 6". The selector case cuts the base text before b.selector and writes the rest anew, because
  // TOML does not allow the key twice.
  expect_failures<Journey>({
      {"empty body", "", ".", "missing field `interval`"},
      {"string body", "b = \"x\"", ".", "invalid type: string \"x\", expected struct Journey"},
      {"evidence as text", j + "b.evidence = \"yes\"", "evidence",
       "invalid type: string \"yes\", expected a boolean"},
      {"interval as integer", "b.interval = 30", "interval", "invalid type: integer `30`, expected a string"},
      {"unlisted key in browser", j + "b.browser.startURL = \"x\"", "browser.startURL",
       "unknown field `startURL`, expected one of `startUrl`, `allowHosts`, `viewport`"},
      {"unlisted key at top", j + "b.zeta = 1", "zeta",
       "unknown field `zeta`, expected one of `interval`, `timeout`, `selector`, `browser`, `desktop`, "
       "`secrets`, `script`, `evidence`"},
      {"viewport too short", j + "b.browser = { startUrl = \"u\", viewport = [1280] }", "browser.viewport",
       "invalid length 1, expected struct Viewport with 2 elements"},
      {"viewport too long", j + "b.browser = { startUrl = \"u\", viewport = [1, 2, 3] }", "browser.viewport",
       "invalid length 3, expected fewer elements in array"},
      {"width negative", j + "b.browser = { startUrl = \"u\", viewport = { width = -1, height = 1 } }",
       "browser.viewport.width", "invalid value: integer `-1`, expected u32"},
      {"width too large", j + "b.browser = { startUrl = \"u\", viewport = { width = 4294967296, height = 1 } }",
       "browser.viewport.width", "invalid value: integer `4294967296`, expected u32"},
      {"width float", j + "b.browser = { startUrl = \"u\", viewport = { width = 1280.0, height = 1 } }",
       "browser.viewport.width", "invalid type: floating point `1280.0`, expected u32"},
      {"viewport key list", j + "b.browser = { startUrl = \"u\", viewport = { w = 1 } }", "browser.viewport.w",
       "unknown field `w`, expected `width` or `height`"},
      {"desktop key list", j + "b.desktop = { name = \"x\" }", "desktop.name",
       "unknown field `name`, expected `app`"},
      {"allowHosts element", j + "b.browser = { startUrl = \"u\", allowHosts = [\"a\", 2] }",
       "browser.allowHosts[1]", "invalid type: integer `2`, expected a string"},
      {"secretRef number", j + "b.secrets.db.secretRef = 5", "secrets.db.secretRef",
       "invalid type: integer `5`, expected a string"},
      {"secret entry empty", j + "b.secrets.db = {}", "secrets.db", "missing field `secretRef`"},
      {"selector string", j.substr(0, j.find("b.selector")) + "b.selector = \"x\"\nb.script = \"s\"", "selector",
       "selector must be a table"},
      {"browser sorts before timeout", "b.interval = \"1s\"\nb.timeout = 5\nb.browser = 3", "browser",
       "invalid type: integer `3`, expected struct Browser"},
      {"array body too short", "b = [\"1s\", \"2s\", {}]", ".",
       "invalid length 6, expected struct Journey with 8 elements"},
  });
}

TEST(JourneyRecord, ArrayFormsReadLikeTables) {
  // The elements follow the field order: interval, timeout, selector, browser, desktop, secrets,
  // script. The nested arrays are records too, so the browser is its start URL, its hosts and its
  // viewport.
  auto j = objects::read_record<Journey>(
      body("b = [\"1m\", \"10s\", {}, [\"https://a\", [], [800, 600]], [\"Calc\"], {}, \"s\"]"));
  ASSERT_TRUE(j) << j.error().text();
  ASSERT_TRUE(j->browser);
  EXPECT_EQ(j->browser->viewport, (Viewport{800, 600}));
  ASSERT_TRUE(j->desktop);
  EXPECT_EQ(j->desktop->app, "Calc");
  EXPECT_EQ(j->script, "s");
  // The array has seven of the eight elements, so evidence takes its default.
  EXPECT_TRUE(j->evidence);

  // The array form also works for one entry inside a table: the single element is the secretRef.
  auto s = objects::read_record<Journey>(body(std::string(kJourney) + "b.secrets.db = [\"DB\"]\n"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->secrets.at("db").secret_ref, "DB");
}

TEST(SecretRecord, DefaultsAndEnumerations) {
  auto s = objects::read_record<Secret>(body("b.grant = {}"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->min_assurance, Assurance::Low);
  // Absent constraints stay empty, while the empty table below gives a record filled with
  // defaults. Code that uses them has to tell the two apart.
  EXPECT_FALSE(s->constraints);

  s = objects::read_record<Secret>(body("b.grant = {}\nb.constraints = {}\nb.minAssurance = \"high\""));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->min_assurance, Assurance::High);
  ASSERT_TRUE(s->constraints);
  EXPECT_EQ(s->constraints->charset, Charset::Any);
  EXPECT_FALSE(s->constraints->max_length);

  s = objects::read_record<Secret>(body("b.grant = {}\nb.constraints = []"));
  ASSERT_TRUE(s) << "a record without required fields reads from an empty array";

  // A variant may be a string or a table with a single key. The name is checked before the value:
  // mid = 1 is an unknown variant at minAssurance itself, while low = 1 has a known name and fails
  // one step deeper, at minAssurance.low, because a unit is expected there. Names are matched with
  // their case. A selector such as grant has no array form, so [] is refused.
  expect_failures<Secret>({
      {"unknown variant", "b.grant = {}\nb.minAssurance = \"medium\"", "minAssurance",
       "unknown variant `medium`, expected `low` or `high`"},
      {"variant case", "b.grant = {}\nb.minAssurance = \"High\"", "minAssurance",
       "unknown variant `High`, expected `low` or `high`"},
      {"variant table with value", "b.grant = {}\nb.minAssurance = { low = 1 }", "minAssurance.low",
       "invalid type: integer `1`, expected unit"},
      {"variant table with bad name", "b.grant = {}\nb.minAssurance = { mid = 1 }", "minAssurance",
       "unknown variant `mid`, expected `low` or `high`"},
      {"empty variant table", "b.grant = {}\nb.minAssurance = {}", "minAssurance",
       "invalid value: map, expected map with a single key"},
      {"variant integer", "b.grant = {}\nb.minAssurance = 1", "minAssurance",
       "invalid type: integer `1`, expected string or map"},
      {"charset list", "b.grant = {}\nb.constraints.charset = \"ascii\"", "constraints.charset",
       "unknown variant `ascii`, expected `any` or `printable`"},
      {"grant missing", "b.minAssurance = \"low\"", ".", "missing field `grant`"},
      {"grant not a table", "b.grant = []", "grant", "selector must be a table"},
  });
}

TEST(RecordReader, NullMakesOptionalFieldsNoneAndIsAUnitValueElsewhere) {
  // TOML never yields null; other sources (JSON) may.
  SpecTable browser{{"startUrl", SpecValue("https://a")}, {"viewport", SpecValue()}};
  auto b = objects::read_record<Browser>(SpecValue(browser));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_FALSE(b->viewport);

  // The start URL is required, so null is not skipped but reported as a value of the wrong type.
  SpecTable bad{{"startUrl", SpecValue()}};
  auto r = objects::read_record<Browser>(SpecValue(bad));
  ASSERT_FALSE(r);
  // The text form joins path and message with a colon and a space.
  EXPECT_EQ(r.error().text(), "startUrl: invalid type: unit value, expected a string");
}

TEST(RolloutRecords, FieldsPathsAndMessages) {
  auto p = objects::read_record<RolloutPolicy>(body(R"(
b.appliesTo.agentKinds = ["telegraf", "quarnel-agent"]
b.stages = []
)"));
  ASSERT_TRUE(p) << p.error().text();
  // The order of the list is kept.
  EXPECT_EQ(p->applies_to.agent_kinds, (std::vector<AgentKind>{AgentKind::Telegraf, AgentKind::QuarnelAgent}));
  // Guardrails left out of the body equal a default-made record.
  EXPECT_EQ(p->guardrails, Guardrails{});

  // The outer and inner brackets mean different things. In appliesTo the outer array is the record
  // and the inner one its list of agent kinds; in stages the outer array is the list and the inner
  // one a single stage with name, selector and bake time.
  p = objects::read_record<RolloutPolicy>(body(R"(
b.appliesTo = [["vector"]]
b.stages = [["first", {}, "1h"]]
b.guardrails = { minInSyncRatio = 1 }
)"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->stages.at(0).bake_time, "1h");
  // An integer is accepted where a float is expected, so 1 becomes 1.0. The reverse does not hold:
  // a u32 field refuses a float.
  EXPECT_EQ(p->guardrails.min_in_sync_ratio, 1.0);

  // Indexes in paths count from 0, so agentKinds[1] is the second kind. A stage without a name is
  // reported at stages[0], the record that lacks the field, while a bad selector is reported at
  // the field itself.
  expect_failures<RolloutPolicy>({
      {"missing both", "b.guardrails = {}", ".", "missing field `appliesTo`"},
      {"agent kind case", "b.appliesTo.agentKinds = [\"vector\", \"Telegraf\"]\nb.stages = []",
       "appliesTo.agentKinds[1]",
       "unknown variant `Telegraf`, expected one of `telegraf`, `elastic-agent`, `quarnel-agent`, `vector`"},
      {"agent kinds text", "b.appliesTo.agentKinds = \"vector\"\nb.stages = []", "appliesTo.agentKinds",
       "invalid type: string \"vector\", expected a sequence"},
      {"ratio as text", "b.guardrails.minInSyncRatio = \"0.5\"", "guardrails.minInSyncRatio",
       "invalid type: string \"0.5\", expected f64"},
      {"short stage", "b.appliesTo.agentKinds = []\nb.stages = [[\"first\"]]", "stages[0]",
       "invalid length 1, expected struct Stage with 3 elements"},
      {"stage selector", "b.appliesTo.agentKinds = []\nb.stages = [{ name = \"a\", selector = 1 }]",
       "stages[0].selector", "selector must be a table"},
      {"stage missing", "b.appliesTo.agentKinds = []\nb.stages = [{}]", "stages[0]", "missing field `name`"},
  });
}

TEST(PlacementRecord, FieldsPathsAndMessages) {
  // An unlisted key is reported even when required fields are missing too, as with weight. Both
  // short arrays say length 3: label, at index 3, is the first required field without an element,
  // and spread at index 2 may be left out, so the array of two gives the same number as the array
  // of three. Unlike a record, label is a plain map and has no array form.
  expect_failures<Placement>({
      {"count negative", "b.among = {}\nb.count = -1\nb.label = {}", "count",
       "invalid value: integer `-1`, expected u32"},
      {"label array", "b.among = {}\nb.count = 1\nb.label = []", "label",
       "invalid type: sequence, expected a map"},
      {"label value", "b.among = {}\nb.count = 1\nb.label = { a = 1 }", "label.a",
       "invalid type: integer `1`, expected a string"},
      {"unlisted before missing", "b.weight = 1", "weight",
       "unknown field `weight`, expected one of `among`, `count`, `spread`, `label`, `grace`"},
      {"missing order", "b.among = {}", ".", "missing field `count`"},
      {"short array", "b = [{}, 1, \"zone\"]", ".", "invalid length 3, expected struct Placement with 5 elements"},
      {"short array skips optional", "b = [{}, 1]", ".",
       "invalid length 3, expected struct Placement with 5 elements"},
  });
  auto a = objects::read_record<ApprovalPolicy>(body("b.anyHost = {}"));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->any_host.empty());
}

TEST(SettingsRecords, FieldsPathsAndMessages) {
  auto t = objects::read_record<TelegrafSettings>(body("b = {}"));
  ASSERT_TRUE(t);
  // No field is required, so an empty table equals a default-made record.
  EXPECT_EQ(*t, TelegrafSettings{});
  auto r = objects::read_record<RetentionSettings>(body("b = [\"1d\", \"2d\", \"3d\", \"4d\", \"5d\"]"));
  ASSERT_TRUE(r);
  // The fifth element fills the last field; the case with six elements below is one too many.
  EXPECT_EQ(r->silent_agents, "5d");
  auto j = objects::read_record<JourneySettings>(body("b.renderLevel = 0"));
  ASSERT_TRUE(j);
  // Zero is a valid level; the table below shows -1 refused for the key of the same name.
  EXPECT_EQ(j->render_level, 0u);

  // Each record accepts only its own keys, and the heartbeat inside it has a list of its own, so
  // the message for heartbeat.level names the heartbeat's keys and not those of the outer record.
  expect_failures<VectorSettings>({
      {"key of another record", "b.pollTimeout = \"1s\"", "pollTimeout",
       "unknown field `pollTimeout`, expected one of `renderLevel`, `pollInterval`, `heartbeat`"},
      {"negative level", "b.renderLevel = -1", "renderLevel", "invalid value: integer `-1`, expected u32"},
      {"float level", "b.renderLevel = 2.5", "renderLevel", "invalid type: floating point `2.5`, expected u32"},
      {"heartbeat key", "b.heartbeat.level = 1", "heartbeat.level",
       "unknown field `level`, expected one of `interval`, `logLevel`, `logLimit`"},
      {"heartbeat limit", "b.heartbeat.logLimit = \"x\"", "heartbeat.logLimit",
       "invalid type: string \"x\", expected u32"},
  });
  expect_failures<JourneySettings>({
      {"metric label", "b.metricLabels = [\"a\", \"b\", 3]", "metricLabels[2]",
       "invalid type: integer `3`, expected a string"},
  });
  expect_failures<RetentionSettings>({
      {"too long", "b = [\"1d\", \"2d\", \"3d\", \"4d\", \"5d\", \"6d\"]", ".",
       "invalid length 6, expected fewer elements in array"},
  });
}

TEST(FieldPath, TextForm) {
  FieldPath p;
  // A path without segments prints as a dot, so a fault in the body itself still has a visible
  // place.
  EXPECT_EQ(p.text(), ".");
  using K = FieldPath::Segment::Kind;
  // A segment holds a kind, a name and an index. The index of a key and the name of an index do
  // not appear in the text, so they are left as 0 and empty.
  p.segments = {{K::Key, "stages", 0}, {K::Index, "", 2}, {K::Key, "selector", 0}};
  EXPECT_EQ(p.text(), "stages[2].selector");
  // An index is written without a dot before it, and the other kinds get one unless they come
  // first. An unreadable key shows as a question mark, and a variant prints by its name like a
  // key.
  p.segments = {{K::Index, "", 0}, {K::Unreadable, "", 0}, {K::Variant, "low", 0}};
  EXPECT_EQ(p.text(), "[0].?.low");
}

}  // namespace
}  // namespace qn::spec
