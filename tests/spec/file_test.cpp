// Spec file validation: the path rule, the stages, the metadata checks and
// the checks of every kind, with codes, messages, fields and their order.
#include "spec/file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qn::spec {
namespace {

// The parts of a diagnostic that the tables below compare. File and line are left out: findings
// checks the file itself, and the line is checked where a test is about it. An empty field means
// that the diagnostic names none.
struct Finding {
  std::string code;
  std::string message;
  std::optional<std::string> field;
  friend bool operator==(const Finding&, const Finding&) = default;
};
std::ostream& operator<<(std::ostream& os, const Finding& f) {
  return os << "{" << f.code << ", " << f.message << ", " << f.field.value_or("-") << "}";
}

// An empty result means the file is valid. The diagnostics keep their order, so comparing with an
// expected list checks the order as well.
std::vector<Finding> findings(std::string_view path, std::string_view text) {
  auto r = file::parse_spec_file(path, text);
  if (r) return {};
  std::vector<Finding> out;
  for (const auto& d : r.error()) {
    EXPECT_EQ(d.file, std::string(path));
    out.push_back({d.code, d.message, d.field});
  }
  return out;
}

// The arguments are pasted in without escaping. [spec] is the last header, so the spec text can
// give plain entries first and open further headers after them.
std::string doc(std::string_view kind, std::string_view name, std::string_view owner, std::string_view spec) {
  return "apiVersion = \"v1alpha1\"\nkind = \"" + std::string(kind) + "\"\n[metadata]\nname = \"" +
         std::string(name) + "\"\nowner = \"" + std::string(owner) + "\"\n[spec]\n" + std::string(spec);
}

// A spec body that passes the Journey checks, so a finding in a test that uses it comes from the
// path or the metadata.
constexpr std::string_view kJourneyBody =
    "interval = \"5m\"\ntimeout = \"30s\"\nselector = {}\nscript = \"s\"\nbrowser.startUrl = \"https://a.test/\"\n";

TEST(SpecPath, Rule) {
  // The prefix takes 9 bytes and the extension 5, leaving 1010 letters for a path of exactly 1024.
  // One byte more, as in the case with "a" in front, is refused.
  const std::string p1024 = "journeys/" + std::string(1024 - 9 - 5, 'a') + ".toml";
  ASSERT_EQ(p1024.size(), 1024u);
  // The rule looks at the form of the path alone, so x.toml passes without a directory. Spaces,
  // colons and non-ASCII letters are fine. Empty segments, backslashes, an extension in capitals
  // and segments that start with a dot, which covers . and .., are refused. Control characters
  // count in both ranges: tab and DEL as single bytes, U+0085 as the pair C2 85. A lone FF is not
  // UTF-8 and is refused too.
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"journeys/login.toml", true},       {"journeys/my login.toml", true},    {"a:b/c.toml", true},
      {"x.toml", true},                    {p1024, true},                       {"journeys/caf\xC3\xA9.toml", true},
      {"/journeys/login.toml", false},     {"journeys//login.toml", false},     {"journeys/.login.toml", false},
      {"journeys/../login.toml", false},   {"journeys/./login.toml", false},    {"journeys\\login.toml", false},
      {"journeys/login.TOML", false},      {".toml", false},                    {"toml", false},
      {"a" + p1024, false},                {"journeys/a\tb.toml", false},       {"journeys/a\x7F.toml", false},
      {"journeys/a\xC2\x85.toml", false},  {"journeys/a\xFF.toml", false},      {"journeys/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(file::is_valid_spec_path(c.path), c.ok) << c.path;
}

TEST(SpecFile, StagesStopAtTheirFirstFault) {
  // The path is checked first. The text here is broken TOML too, yet only the path is reported.
  EXPECT_EQ(findings("/journeys/x.toml", "not toml at all ="),
            (std::vector<Finding>{{"spec.invalid_path", "invalid spec path \"/journeys/x.toml\"", {}}}));
  EXPECT_EQ(findings("journeys/a\tb.toml", "").front().message, "invalid spec path \"journeys/a\\tb.toml\"");

  auto syntax = file::parse_spec_file("journeys/x.toml", "a = 1\n\nb = = 2\n");
  ASSERT_FALSE(syntax);
  ASSERT_EQ(syntax.error().size(), 1u);
  EXPECT_EQ(syntax.error()[0].code, "spec.syntax");
  EXPECT_EQ(syntax.error()[0].line, 3u);
  EXPECT_FALSE(syntax.error()[0].field);

  // A run of # is one long comment and valid TOML, so the size, one byte over 1 MiB, is the one
  // thing wrong. Such a fault belongs to no line.
  auto big = file::parse_spec_file("journeys/x.toml", std::string(1'048'577, '#'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error()[0].message, "file is 1048577 bytes, the limit is 1048576");
  EXPECT_FALSE(big.error()[0].line);

  // A missing owner is a schema fault, reported alone even with a bad name.
  auto schema = findings("journeys/x.toml",
                         "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\nmetadata.name = \"Bad Name\"\n");
  EXPECT_EQ(schema, (std::vector<Finding>{{"spec.schema", "metadata: missing field `owner`", {}}}));
  // Schema messages carry the place as a prefix in the text, here spec: interval:, and leave the
  // field empty.
  EXPECT_EQ(findings("journeys/x.toml", doc("Journey", "j", "o", "interval = 1\n")),
            (std::vector<Finding>{
                {"spec.schema", "spec: interval: invalid type: integer `1`, expected a string", {}}}));
}

TEST(SpecFile, MetadataFindingsSortedByMessage) {
  // Once the schema holds, the directory, name and owner are all checked and reported together.
  // The messages begin with a, i and o, which gives the order.
  EXPECT_EQ(findings("layers/x.toml", doc("Journey", "Web-Login", "Team", kJourneyBody)),
            (std::vector<Finding>{
                {"spec.wrong_directory", "a Journey must live under journeys/", {}},
                {"spec.invalid_name", "invalid Journey name \"Web-Login\"", "metadata.name"},
                {"spec.invalid_owner", "owner \"Team\" is not a team slug", "metadata.owner"},
            }));
  EXPECT_TRUE(file::parse_spec_file("journeys/team/login.toml", doc("Journey", "j", "o", kJourneyBody)));
  // The directory has to match as a whole segment; a shared beginning such as journeys-old is not
  // enough. Files in deeper directories, as in the check above, are accepted.
  EXPECT_EQ(findings("journeys-old/login.toml", doc("Journey", "j", "o", kJourneyBody)),
            (std::vector<Finding>{{"spec.wrong_directory", "a Journey must live under journeys/", {}}}));
  // The required directory can have two segments, so policies/ alone does not do. The empty
  // agentKinds list draws no finding.
  EXPECT_EQ(findings("policies/x.toml", doc("RolloutPolicy", "r", "o", "appliesTo.agentKinds = []\nstages = [{ name = \"s\", selector = {} }]\n")),
            (std::vector<Finding>{{"spec.wrong_directory", "a RolloutPolicy must live under policies/rollout/", {}}}));
}

TEST(SpecFile, OwnersAndLabels) {
  // A slug has 1 to 63 characters, in lower case, and may end in a hyphen but not start with one.
  // Underscores are refused.
  for (const std::string& owner : std::vector<std::string>{"team-1", "team-", "a", std::string(63, 'a')})
    EXPECT_TRUE(file::is_team_slug(owner)) << owner;
  for (const std::string& owner : std::vector<std::string>{"-team", "Team", "", std::string(64, 'a'), "te_am"})
    EXPECT_FALSE(file::is_team_slug(owner)) << owner;

  // Each é is two bytes, so this is 512 bytes but 256 characters. It passes and one more letter
  // does not: the limit counts characters, not bytes.
  std::string two_byte_256;
  for (int i = 0; i < 256; ++i) two_byte_256 += "\xC3\xA9";
  EXPECT_TRUE(file::is_label_value(two_byte_256));
  EXPECT_FALSE(file::is_label_value(two_byte_256 + "e"));
  EXPECT_TRUE(file::is_label_value(""));
  EXPECT_FALSE(file::is_label_value("a\tb"));
  EXPECT_FALSE(file::is_label_value("a\x7F"));
  // C2 9F is U+009F, the last of the C1 controls. C2 A0 is U+00A0, the first character after them,
  // and is allowed.
  EXPECT_FALSE(file::is_label_value("a\xC2\x9F"));
  EXPECT_TRUE(file::is_label_value("a\xC2\xA0"));

  // Two of the four labels are refused: Bad for its capital letter, and tab for a value that TOML
  // decodes to a real tab. An empty value and one of exactly 256 characters pass. Both findings
  // name metadata.labels as the field, and only the message tells which label is meant.
  const std::string text = "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"j\"\nowner = \"o\"\n"
                           "labels = { Bad = \"x\", good = \"\", tab = \"a\\tb\", zz = \"" + two_byte_256 +
                           "\" }\n[spec]\n" + std::string(kJourneyBody);
  EXPECT_EQ(findings("journeys/j.toml", text),
            (std::vector<Finding>{{"spec.invalid_label", "invalid label \"Bad\"", "metadata.labels"},
                                  {"spec.invalid_label", "invalid label \"tab\"", "metadata.labels"}}));
}

TEST(SpecFile, ValidFileKeepsPathAndDocument) {
  const std::string path = "journeys/my login.toml";
  auto r = file::parse_spec_file(path, doc("Journey", "j", "o", kJourneyBody));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, path);
  ASSERT_TRUE(r->document.journey());
  EXPECT_EQ(r->document.journey()->script, "s");
  // The two lines take 23 and 16 bytes, and the line feed between them makes 40.
  EXPECT_EQ(r->canonical.substr(0, 40), "apiVersion = \"v1alpha1\"\nkind = \"Journey\"");
}

// One row of a table-driven test. An empty expected list means that the text must be accepted.
struct KindCase {
  const char* name;
  std::string path;
  std::string text;
  std::vector<Finding> expected;
};

void run(const std::vector<KindCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(findings(c.path, c.text), c.expected) << c.name;
}

// Supplies the entries that come before the script and the target. extra has to bring those two,
// so a case can leave the target out or give both.
std::string journey(std::string_view interval, std::string_view timeout, std::string_view extra) {
  return doc("Journey", "j", "o",
             "interval = \"" + std::string(interval) + "\"\ntimeout = \"" + std::string(timeout) +
                 "\"\nselector = {}\n" + std::string(extra));
}
constexpr std::string_view kBrowser = "script = \"s\"\nbrowser.startUrl = \"https://a\"\n";

TEST(KindChecks, Journey) {
  // A std::string copy, because the cases below append literals to it with +, which
  // std::string_view does not offer.
  const std::string b(kBrowser);
  const std::vector<KindCase> cases = {
      {"60s", "journeys/j.toml", journey("1m", "60s", b), {}},
      {"1m", "journeys/j.toml", journey("1m", "1m", b), {}},
      {"60000ms", "journeys/j.toml", journey("1m", "60000ms", b), {}},
      {"61s", "journeys/j.toml", journey("1m", "61s", b), {{"journey.timeout", "timeout is at most 60s", "spec.timeout"}}},
      {"2m", "journeys/j.toml", journey("1m", "2m", b), {{"journey.timeout", "timeout is at most 60s", "spec.timeout"}}},
      {"60.5s", "journeys/j.toml", journey("1m", "60.5s", b),
       {{"journey.timeout", "timeout is at most 60s", "spec.timeout"}}},
      {"bad timeout only", "journeys/j.toml", journey("1m", "abc", b),
       {{"spec.invalid_duration", "invalid duration \"abc\"", "spec.timeout"}}},
      {"bad interval untrimmed", "journeys/j.toml", journey(" x ", "1s", b),
       {{"spec.invalid_duration", "invalid duration \" x \"", "spec.interval"}}},
      {"script at limit", "journeys/j.toml",
       journey("1m", "1s", "script = \"" + std::string(262'144, 'x') + "\"\nbrowser.startUrl = \"https://a\"\n"), {}},
      // The parser's string limit meets an oversized script first.
      {"script over limit", "journeys/j.toml",
       journey("1m", "1s", "script = \"" + std::string(262'145, 'x') + "\"\nbrowser.startUrl = \"https://a\"\n"),
       {{"spec.syntax", "string of 262145 bytes, the limit is 262144", {}}}},
      {"no target", "journeys/j.toml", journey("1m", "1s", "script = \"s\"\n"),
       {{"journey.target", "a journey has either browser or desktop", "spec"}}},
      {"both targets", "journeys/j.toml", journey("1m", "1s", b + "desktop.app = \"\"\n"),
       {{"journey.target", "a journey has either browser or desktop", "spec"}}},
      {"blank app", "journeys/j.toml", journey("1m", "1s", "script = \"s\"\ndesktop.app = \"   \"\n"),
       {{"journey.app", "desktop.app names the app to start", "spec.desktop.app"}}},
      {"http:// alone", "journeys/j.toml", journey("1m", "1s", "script = \"s\"\nbrowser.startUrl = \"http://\"\n"), {}},
      {"scheme in capitals", "journeys/j.toml",
       journey("1m", "1s", "script = \"s\"\nbrowser.startUrl = \"HTTPS://a\"\n"),
       {{"journey.start_url", "startUrl must be an http(s) URL", "spec.browser.startUrl"}}},
      {"ftp", "journeys/j.toml", journey("1m", "1s", "script = \"s\"\nbrowser.startUrl = \"ftp://a\"\n"),
       {{"journey.start_url", "startUrl must be an http(s) URL", "spec.browser.startUrl"}}},
      {"secret names", "journeys/j.toml",
       journey("1m", "1s", b + "secrets.db-pass.secretRef = \"DB_PASS\"\nsecrets.db.secretRef = \"\"\n"),
       {{"journey.secret_name", "secret name \"db-pass\" must match [A-Za-z0-9_]+", "spec.secrets.db-pass"},
        {"journey.secret_name", "secretRef \"\" is not a Secret name", "spec.secrets.db"}}},
      {"all at once, sorted", "layers/j.toml",
       journey("x", "2m", "script = \"s\"\nsecrets.\"a b\".secretRef = \"ok\"\n"),
       {{"spec.wrong_directory", "a Journey must live under journeys/", {}},
        {"journey.target", "a journey has either browser or desktop", "spec"},
        {"spec.invalid_duration", "invalid duration \"x\"", "spec.interval"},
        {"journey.secret_name", "secret name \"a b\" must match [A-Za-z0-9_]+", "spec.secrets.a b"},
        {"journey.timeout", "timeout is at most 60s", "spec.timeout"}}},
  };
  // The expected lists follow the byte order of the messages, where capitals come before small
  // letters and a space before both: "a Journey" precedes "a journey", and "secret name" precedes
  // "secretRef".
  run(cases);
}

std::string layer(std::string_view kind, std::string_view extra) {
  return doc("Layer", "l", "o",
             "precedence = 1\nagentKind = \"" + std::string(kind) + "\"\nselector = {}\n" + std::string(extra));
}

TEST(KindChecks, InstanceKeys) {
  // Each agent kind has its own sections, and settings keys follow a rule of their own: telegraf
  // takes settings.agent, vector settings.global. In a settings part log_level passes and
  // log-level does not, though an instance name such as main-1 may have a hyphen. Telegraf keys
  // have two or three parts, while an elastic-agent input has exactly one id after inputs. An
  // unknown section gets a message that lists the sections of that kind.
  struct Case {
    AgentKind kind;
    std::string key;
    std::string message;  // empty: accepted
  } cases[] = {
      {AgentKind::Telegraf, "inputs.cpu", ""},
      {AgentKind::Telegraf, "inputs.cpu.main-1", ""},
      {AgentKind::Telegraf, "outputs.influxdb_v2", ""},
      {AgentKind::Telegraf, "settings.agent", ""},
      {AgentKind::Telegraf, "settings.agent.log_level", ""},
      {AgentKind::Telegraf, "inputs", "instance key \"inputs\" must be <section>.<plugin>[.<name>]"},
      {AgentKind::Telegraf, "inputs.Cpu", "instance key \"inputs.Cpu\" must be <section>.<plugin>[.<name>]"},
      {AgentKind::Telegraf, "inputs.cpu.main.x", "instance key \"inputs.cpu.main.x\" must be <section>.<plugin>[.<name>]"},
      {AgentKind::Telegraf, "inputs..cpu", "instance key \"inputs..cpu\" must be <section>.<plugin>[.<name>]"},
      {AgentKind::Telegraf, "inputs.cpu.", "instance key \"inputs.cpu.\" must be <section>.<plugin>[.<name>]"},
      {AgentKind::Telegraf, "settings", "instance key \"settings\": settings keys are settings.agent[.<part>]"},
      {AgentKind::Telegraf, "settings.global", "instance key \"settings.global\": settings keys are settings.agent[.<part>]"},
      {AgentKind::Telegraf, "settings.agent.log-level",
       "instance key \"settings.agent.log-level\": settings keys are settings.agent[.<part>]"},
      {AgentKind::Telegraf, "sources.x",
       "instance key \"sources.x\": section must be one of inputs, outputs, processors, aggregators, secretstores, settings"},
      {AgentKind::Vector, "sinks.s3", ""},
      {AgentKind::Vector, "settings.global", ""},
      {AgentKind::Vector, "settings.agent", "instance key \"settings.agent\": settings keys are settings.global[.<part>]"},
      {AgentKind::ElasticAgent, "inputs.my-id-1", ""},
      {AgentKind::ElasticAgent, "inputs.a.b", "instance key \"inputs.a.b\": elastic-agent inputs are inputs.<id>"},
      {AgentKind::ElasticAgent, "inputs", "instance key \"inputs\": elastic-agent inputs are inputs.<id>"},
      {AgentKind::ElasticAgent, "outputs.x", "instance key \"outputs.x\": section must be one of inputs, settings"},
  };
  for (const auto& c : cases) {
    auto r = file::check_instance_key(c.kind, c.key);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.key << ": " << (r ? "" : r.error().message);
    } else {
      // ASSERT and not EXPECT, because the next line reads the error, which exists only after a
      // refusal.
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(KindChecks, LayerAndBundle) {
  // The field quotes the instance key because of the dot in it. One instance can draw two
  // findings, as settings.x does for its key and for raw. An elastic-agent input may leave out
  // options.type, but if present it must be a string; with ensure set to absent, even the integer
  // 5 passes. Bundle instances get the same key messages as layers, here with the sections of
  // vector.
  run({
      {"raw settings", "layers/l.toml", layer("telegraf", "[spec.instances.\"settings.agent\"]\nraw = \"r\"\n"),
       {{"spec.raw_settings", "settings instances cannot be raw", "spec.instances.\"settings.agent\""}}},
      {"settings without raw", "layers/l.toml", layer("telegraf", "[spec.instances.\"settings.agent\"]\n"), {}},
      {"three findings for one instance", "layers/l.toml", layer("elastic-agent", "[spec.instances.\"settings.x\"]\nraw = \"r\"\n"),
       {{"spec.instance_key", "instance key \"settings.x\": settings keys are settings.agent[.<part>]",
         "spec.instances.\"settings.x\""},
        {"spec.raw_settings", "settings instances cannot be raw", "spec.instances.\"settings.x\""}}},
      {"elastic input type", "layers/l.toml", layer("elastic-agent", "instances.\"inputs.logs\".options.type = 5\n"),
       {{"elastic.input_type", "options.type must be a string", "spec.instances.\"inputs.logs\""}}},
      {"elastic input type string", "layers/l.toml",
       layer("elastic-agent", "instances.\"inputs.logs\".options.type = \"log\"\n"), {}},
      {"elastic input no type", "layers/l.toml", layer("elastic-agent", "instances.\"inputs.logs\".options = {}\n"), {}},
      {"elastic input absent", "layers/l.toml",
       layer("elastic-agent", "instances.\"inputs.logs\" = { ensure = \"absent\", options.type = 5 }\n"), {}},
      {"empty tag key", "layers/l.toml", layer("telegraf", "tags = { \"\" = \"x\" }\n"),
       {{"spec.invalid_tag", "empty tag key", "spec.tags"}}},
      {"bundle instances", "bundles/b.toml",
       doc("Bundle", "b", "o", "agentKind = \"vector\"\ninstances.\"sink.x\" = {}\ninstances.\"sinks.a.b.c\" = {}\n"),
       {{"spec.instance_key", "instance key \"sink.x\": section must be one of sources, transforms, sinks, enrichment_tables, settings",
         "spec.instances.\"sink.x\""},
        {"spec.instance_key", "instance key \"sinks.a.b.c\" must be <section>.<plugin>[.<name>]",
         "spec.instances.\"sinks.a.b.c\""}}},
  });
}

TEST(KindChecks, Route) {
  // output is pasted in as TOML, not quoted as a string, so each case can pass a table of its own
  // shape.
  auto route = [](std::string_view kind, std::string_view output) {
    return doc("Route", "r", "o", "agentKind = \"" + std::string(kind) + "\"\noutput = " + std::string(output) + "\n");
  };
  const Finding telegraf{"spec.invalid_route",
                         "a telegraf route's output is { plugin = \"outputs.<plugin>\", options = { \u2026 } }",
                         "spec.output"};
  const Finding vector{"spec.invalid_route",
                       "a vector route's output is { plugin = \"sinks.<plugin>\", options = { \u2026 } }", "spec.output"};
  // For telegraf and vector the output has a plugin in lower case, with the prefix of its kind,
  // and at most options beside it; a third key is refused. An elastic-agent output needs a type
  // that is a string, and a key such as anything may stand beside it.
  run({
      {"telegraf ok", "routes/r.toml", route("telegraf", "{ plugin = \"outputs.influxdb\", options = { a = 1 } }"), {}},
      {"telegraf no options", "routes/r.toml", route("telegraf", "{ plugin = \"outputs.influxdb\" }"), {}},
      {"empty plugin name", "routes/r.toml", route("telegraf", "{ plugin = \"outputs.\" }"), {telegraf}},
      {"capital plugin", "routes/r.toml", route("telegraf", "{ plugin = \"outputs.Influx\" }"), {telegraf}},
      {"third key", "routes/r.toml", route("telegraf", "{ plugin = \"outputs.x\", extra = 1 }"), {telegraf}},
      {"no plugin", "routes/r.toml", route("telegraf", "{ options = {} }"), {telegraf}},
      {"plugin not text", "routes/r.toml", route("telegraf", "{ plugin = 1 }"), {telegraf}},
      {"vector needs sinks", "routes/r.toml", route("vector", "{ plugin = \"outputs.x\" }"), {vector}},
      {"vector ok", "routes/r.toml", route("vector", "{ plugin = \"sinks.s3\" }"), {}},
      {"elastic type", "routes/r.toml", route("elastic-agent", "{ type = \"es\", anything = 1 }"), {}},
      {"elastic no type", "routes/r.toml", route("elastic-agent", "{ type = 1 }"),
       {{"spec.invalid_route", "an elastic-agent route's output needs a type", "spec.output"}}},
  });
}

TEST(KindChecks, RolloutSettingsPlacement) {
  auto rollout = [](std::string_view stages, std::string_view guardrails) {
    return doc("RolloutPolicy", "r", "o",
               "appliesTo.agentKinds = [\"vector\"]\nstages = " + std::string(stages) + "\nguardrails = " +
                   std::string(guardrails) + "\n");
  };
  // The file name need not match the metadata name: settings/e.toml below holds elastic-agent.
  auto settings = [](std::string_view name, std::string_view body) {
    return doc("Settings", name, "o", body);
  };
  auto placement = [](std::string_view body) {
    return doc("Placement", "p", "o", "among = {}\ncount = 1\n" + std::string(body));
  };
  // The message names neither the value nor the key, so two ratios out of range give two equal
  // findings, and these are not merged.
  const Finding range{"rollout.guardrail_range", "guardrails are ratios between 0 and 1", "spec.guardrails"};
  // Findings with equal messages keep the order of the checks: statusEvents comes before agentLogs
  // although the source has them the other way round. silentAgents is compared with a day by its
  // length in time, so 24h passes and 86399.5s, half a second short of 86400, does not. A
  // silentAgents that is no duration gets the duration finding alone. The ratio limits 0 and 1 are
  // themselves allowed. A placement with two bad labels gets a finding for each and one more for
  // the count.
  run({
      {"no stages", "policies/rollout/r.toml", rollout("[]", "{}"),
       {{"rollout.no_stages", "a RolloutPolicy needs at least one stage", "spec.stages"}}},
      {"bake time without unit", "policies/rollout/r.toml",
       rollout("[{ name = \"a\", selector = {}, bakeTime = \"10\" }, { name = \"b\", selector = {}, bakeTime = \"x\" }]", "{}"),
       {{"spec.invalid_duration", "invalid bakeTime \"10\"", {}},
        {"spec.invalid_duration", "invalid bakeTime \"x\"", {}}}},
      {"ratios at the ends", "policies/rollout/r.toml",
       rollout("[{ name = \"a\", selector = {} }]", "{ minInSyncRatio = 0, maxNotReporting = 1 }"), {}},
      {"ratios out of range", "policies/rollout/r.toml",
       rollout("[{ name = \"a\", selector = {} }]", "{ minInSyncRatio = 1.5, maxHealthRegression = -0.1 }"),
       {range, range}},
      {"equal messages keep check order", "settings/retention.toml",
       settings("retention", "agentLogs = \"x\"\nstatusEvents = \"x\"\n"),
       {{"spec.invalid_duration", "invalid duration \"x\"", "spec.statusEvents"},
        {"spec.invalid_duration", "invalid duration \"x\"", "spec.agentLogs"}}},
      {"silent agents 23h", "settings/retention.toml", settings("retention", "silentAgents = \"23h\"\n"),
       {{"settings.silent_agents", "silentAgents \"23h\" is shorter than 1d", "spec.silentAgents"}}},
      {"silent agents fraction", "settings/retention.toml", settings("retention", "silentAgents = \"86399.5s\"\n"),
       {{"settings.silent_agents", "silentAgents \"86399.5s\" is shorter than 1d", "spec.silentAgents"}}},
      {"silent agents 1d", "settings/retention.toml", settings("retention", "silentAgents = \"1d\"\n"), {}},
      {"silent agents 24h", "settings/retention.toml", settings("retention", "silentAgents = \"24h\"\n"), {}},
      {"retention durations", "settings/retention.toml",
       settings("retention", "agentLogs = \"1w\"\nsilentAgents = \"x\"\n"),
       {{"spec.invalid_duration", "invalid duration \"1w\"", "spec.agentLogs"},
        {"spec.invalid_duration", "invalid duration \"x\"", "spec.silentAgents"}}},
      {"heartbeat interval", "settings/telegraf.toml",
       settings("telegraf", "watchInterval = \"5\"\nheartbeat.interval = \"1q\"\nrenderLevel = 0\n"),
       {{"spec.invalid_duration", "invalid duration \"1q\"", "spec.heartbeat.interval"},
        {"spec.invalid_duration", "invalid duration \"5\"", "spec.watchInterval"},
        {"settings.render_level", "renderLevel starts at 1", "spec.renderLevel"}}},
      {"render level 1", "settings/journeys.toml", settings("journeys", "renderLevel = 1\n"), {}},
      {"render level 0 elastic", "settings/e.toml", settings("elastic-agent", "renderLevel = 0\npollTimeout = \"\"\n"),
       {{"spec.invalid_duration", "invalid duration \"\"", "spec.pollTimeout"},
        {"settings.render_level", "renderLevel starts at 1", "spec.renderLevel"}}},
      {"vector poll interval", "settings/v.toml", settings("vector", "pollInterval = \"1\"\n"),
       {{"spec.invalid_duration", "invalid duration \"1\"", "spec.pollInterval"}}},
      {"one good label", "placements/p.toml", placement("label = { leader = \"true\" }\ngrace = \"1m\"\nspread = \"zone\"\n"), {}},
      {"two labels", "placements/p.toml", placement("label = { A = \"x\", b = \"\\t\" }\n"),
       {{"placement.label", "invalid label \"A\"", "spec.label"},
        {"placement.label", "invalid label \"b\"", "spec.label"},
        {"placement.label", "label sets exactly one key", "spec.label"}}},
      {"no labels", "placements/p.toml", placement("label = {}\n"),
       {{"placement.label", "label sets exactly one key", "spec.label"}}},
      {"grace and spread", "placements/p.toml", placement("label = { a = \"b\" }\ngrace = \"soon\"\nspread = \"Zone\"\n"),
       {{"spec.invalid_duration", "invalid grace \"soon\"", "spec.grace"},
        {"placement.spread", "invalid spread key \"Zone\"", "spec.spread"}}},
  });
}

}  // namespace
}  // namespace qn::spec
