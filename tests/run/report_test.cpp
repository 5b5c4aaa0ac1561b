/*
 * Pins down how a run report becomes JSON text, a JSON value and a masked copy of itself. Most
 * cases take sample_report(), a report with two steps and two pieces of evidence, change what they
 * need and compare the result with fixed bytes or with what nlohmann::json produces from the same
 * members. The text form keeps a fixed member order, while the value form is sorted by key, so the
 * two are checked apart. Masking is tested first on plain strings, through a table of cases, and
 * then on whole reports, where it changes the report in place.
 */
#include "run/report.hpp"

#include "support/sample_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "support/case_name.hpp"

namespace qn::run {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::at;
using testing::bytes;
using testing::kSampleCompact;
using testing::kSamplePretty;
using testing::sample_report;
using testing::test_uuid;

// These words also appear as the "result" and "kind" members of the JSON, so a renamed text
// changes the written reports as well.
TEST(Report, Texts) {
  EXPECT_EQ(as_str(RunResult::passed), "passed");
  EXPECT_EQ(as_str(RunResult::failed), "failed");
  EXPECT_EQ(as_str(RunResult::error), "error");
  EXPECT_EQ(as_str(RunResult::not_run), "not_run");
  EXPECT_EQ(as_str(EvidenceKind::screenshot), "screenshot");
  EXPECT_EQ(as_str(EvidenceKind::snapshot), "snapshot");
}

// The whole text is compared, so a moved member, a changed space or a different indent fails here.
TEST(Report, JsonBothLayoutsByteForByte) {
  const RunReport r = sample_report();
  EXPECT_EQ(r.to_json(JsonLayout::pretty), kSamplePretty);
  EXPECT_EQ(r.to_json(JsonLayout::compact), kSampleCompact);
  // Writing does not change the report; the same bytes come out again.
  EXPECT_EQ(r.to_json(JsonLayout::pretty), kSamplePretty);
}

// The writers of a step and of an evidence item are called on their own. The string is cleared in
// between because each expectation compares all of it. Written alone, the pretty item starts at
// the left margin, with its members indented by two spaces.
TEST(Report, StepAndItemWriters) {
  const RunReport r = sample_report();
  std::string out;
  r.steps[1].write_json(out, JsonLayout::compact);
  EXPECT_EQ(out,
            R"({"name":"Pay","offset_ms":20,"duration_ms":980,"result":"failed","error":"click: no element","line":7,)"
            R"("evidence":[0,1]})");
  out.clear();
  r.evidence[0].write_json(out, JsonLayout::pretty);
  EXPECT_EQ(out, "{\n  \"part\": \"02-pay.png\",\n  \"step\": 1,\n  \"kind\": \"screenshot\",\n  \"media_type\": \"image/png\"\n}");
}

// The layouts agree with an independent JSON library's pretty and compact
// forms of the same members, also for texts that need escaping.
TEST(Report, LayoutsMatchGenericJsonDump) {
  RunReport r = sample_report();
  r.message = std::string("q\"uote\\ back/slash\b\f\n\r\t\x01\x1f\x7f é ✓", 27);
  r.output = "line 1\nline 2\n";
  // Takes non-ASCII letters and a tab through the step writer, while the message above takes the
  // control characters through the report's own members.
  r.steps[0].name = "Ünïcode\tstep";
  // An unset request is left out of the JSON instead of being written as null, so the expected
  // object below has no such member.
  r.request.reset();

  // ordered_json keeps members in the order they are inserted, so the assignments below must
  // follow the writer's order. A plain nlohmann::json would sort them by key and the dumps would
  // differ.
  nlohmann::ordered_json want;
  want["run_id"] = "01020304-0506-0708-090a-0b0c0d0e0f10";
  want["journey"] = r.journey;
  want["revision"] = r.revision;
  want["script_hash"] = r.script_hash;
  want["started_at"] = "2026-12-14T08:58:30.12Z";
  want["duration_ms"] = r.duration_ms;
  want["result"] = "failed";
  want["message"] = *r.message;
  want["steps"] = nlohmann::ordered_json::array();
  for (const auto& s : r.steps) {
    nlohmann::ordered_json step;
    step["name"] = s.name;
    step["offset_ms"] = s.offset_ms;
    step["duration_ms"] = s.duration_ms;
    step["result"] = std::string(as_str(s.result));
    // Both branches are wrapped in the JSON type because the two sides of ?: need a common type. A
    // missing error or line is expected as null, unlike a missing request, which is omitted.
    step["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    step["line"] = s.line ? nlohmann::ordered_json(*s.line) : nlohmann::ordered_json(nullptr);
    step["evidence"] = s.evidence;
    want["steps"].push_back(step);
  }
  want["output"] = *r.output;
  want["skipped_since_last"] = r.skipped_since_last;
  want["evidence"] = nlohmann::ordered_json::array();
  for (const auto& e : r.evidence)
    want["evidence"].push_back({{"part", e.part}, {"step", e.step}, {"kind", as_str(e.kind)}, {"media_type", e.media_type}});

  // dump(2) indents by two spaces and, by default, leaves non-ASCII text as raw UTF-8, so the
  // writer has to do both to match.
  EXPECT_EQ(r.to_json(JsonLayout::pretty), want.dump(2));
  EXPECT_EQ(r.to_json(JsonLayout::compact), want.dump());
  // Fixes the spelling of the escapes apart from the library: the short forms where JSON has them,
  // and four lower-case hex digits for the other control characters.
  EXPECT_NE(r.to_json(JsonLayout::compact).find(R"(\b\f\n\r\t\u0001\u001f)"), std::string::npos);
}

// A report with just an id and a start time still writes its message and output as null and its
// lists as []. The pretty layout keeps an empty list on one line, without a break between the
// brackets.
TEST(Report, EmptyListsAndNulls) {
  RunReport r;
  r.run_id = test_uuid(1);
  r.started_at = at(0ms);
  const std::string pretty = r.to_json(JsonLayout::pretty);
  EXPECT_NE(pretty.find("  \"message\": null,\n  \"steps\": [],\n  \"output\": null,"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("  \"evidence\": []\n}"), std::string::npos) << pretty;
  const std::string compact = r.to_json(JsonLayout::compact);
  EXPECT_NE(compact.find(R"("message":null,"steps":[],"output":null,"skipped_since_last":0,"evidence":[]})"),
            std::string::npos)
      << compact;
  EXPECT_EQ(compact.find("request"), std::string::npos);
  EXPECT_NE(compact.find(R"("revision":0,)"), std::string::npos);
}

// The fraction of a second is as long as it needs to be: trailing zeros are cut, so 120 ms gives
// .12, and a whole second has no point at all. Both the value form and the text form are checked.
TEST(Report, StartedAtFraction) {
  struct Case {
    system_clock::time_point t;
    const char* text;
  };
  // The last row needs a system_clock that ticks in nanoseconds, as in libstdc++. On a coarser
  // clock the time point would not convert implicitly and the table would not compile.
  const Case cases[] = {
      {at(0ms), "2026-12-14T08:58:30Z"},
      {at(120ms), "2026-12-14T08:58:30.12Z"},
      {at(500ms), "2026-12-14T08:58:30.5Z"},
      {at(0ms) + 123400us, "2026-12-14T08:58:30.1234Z"},
      {at(0ms) + 1ns, "2026-12-14T08:58:30.000000001Z"},
  };
  for (const auto& c : cases) {
    RunReport r;
    r.started_at = c.t;
    EXPECT_EQ(r.to_value()["started_at"], c.text);
    EXPECT_NE(r.to_json(JsonLayout::compact).find(std::string("\"started_at\":\"") + c.text + "\""), std::string::npos);
  }
}

TEST(Report, InvalidUtf8IsWrittenAsReplacement) {
  RunReport r;
  // The literal is split because a hex escape takes in all the hex digits that follow it, and b is
  // one. The lone 0xFF is no valid UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  r.message = "a\xff" "b";
  EXPECT_NE(r.to_json(JsonLayout::compact).find("\"message\":\"a\xEF\xBF\xBD" "b\""), std::string::npos);
  EXPECT_EQ(r.to_value()["message"], "a\xEF\xBF\xBD" "b");
}

// An error report is built from the plan alone: it copies the name, revision and script hash,
// takes the current time as its start and leaves steps, evidence, output and request empty. The
// clock readings before and after the call bracket the start time.
TEST(Report, ErrorReport) {
  JourneyPlan plan;
  plan.name = "checkout";
  plan.revision = 42;
  plan.script_hash = "ff";
  const auto before = system_clock::now();
  const RunReport r = RunReport::error(plan, "invalid journey in config: x");
  const auto after = system_clock::now();
  EXPECT_EQ(r.journey, "checkout");
  EXPECT_EQ(r.revision, 42);
  EXPECT_EQ(r.script_hash, "ff");
  EXPECT_EQ(r.result, RunResult::error);
  EXPECT_EQ(r.message, "invalid journey in config: x");
  EXPECT_EQ(r.duration_ms, 0u);
  EXPECT_TRUE(r.steps.empty() && r.evidence.empty());
  EXPECT_FALSE(r.output || r.request);
  EXPECT_GE(r.started_at, before);
  EXPECT_LE(r.started_at, after);
  EXPECT_EQ(r.run_id[6] >> 4, 7);  // a version-7 id

  // An empty message stays present and is written as "", which a reader can tell from null. The
  // second report gets an id of its own although the plan is the same.
  const RunReport empty = RunReport::error_from_str(plan, "");
  EXPECT_EQ(empty.message, std::optional<std::string>(""));
  EXPECT_NE(empty.to_json(JsonLayout::compact).find(R"("message":"",)"), std::string::npos);
  EXPECT_NE(empty.run_id, r.run_id);
}

// nlohmann::json keeps object members sorted by key, so this form starts with duration_ms where
// the text form starts with run_id.
TEST(Report, ValueFormOrdersMembersByKey) {
  const RunReport r = sample_report();
  const nlohmann::json v = r.to_value();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "evidence", "journey", "message", "output", "request",
                                            "result", "revision", "run_id", "script_hash", "skipped_since_last",
                                            "started_at", "steps"}));
  EXPECT_EQ(v.dump(),
            R"({"duration_ms":1500,"evidence":[{"kind":"screenshot","media_type":"image/png","part":"02-pay.png","step":1},)"
            R"({"kind":"snapshot","media_type":"application/json","part":"02-pay.snapshot.json","step":1}],)"
            R"("journey":"checkout","message":"click: no element","output":null,)"
            R"("request":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf","result":"failed","revision":-3,)"
            R"("run_id":"01020304-0506-0708-090a-0b0c0d0e0f10","script_hash":"abc","skipped_since_last":2,)"
            R"("started_at":"2026-12-14T08:58:30.12Z","steps":[{"duration_ms":20,"error":null,"evidence":[],)"
            R"("line":null,"name":"Log in","offset_ms":0,"result":"passed"},{"duration_ms":980,)"
            R"("error":"click: no element","evidence":[0,1],"line":7,"name":"Pay","offset_ms":20,"result":"failed"}]})");
  // is_number_integer() is true for unsigned numbers too, hence the second check: the revision may
  // be negative, as the -3 here, and must be kept as signed.
  EXPECT_TRUE(v["revision"].is_number_integer() && !v["revision"].is_number_unsigned());
  EXPECT_TRUE(v["duration_ms"].is_number_unsigned());
  RunReport no_request = r;
  no_request.request.reset();
  EXPECT_FALSE(no_request.to_value().contains("request"));
}

// A list is written in the compact layout, with commas just between reports; no reports give [].
TEST(Report, ListOfReports) {
  std::string out;
  write_json_list(out, {});
  EXPECT_EQ(out, "[]");
  const RunReport r = sample_report();
  const std::vector<RunReport> two{r, r};
  out.clear();
  write_json_list(out, two);
  EXPECT_EQ(out, std::string("[") + kSampleCompact + "," + kSampleCompact + "]");
}

// ---------------------------------------------------------------------------
// Masking

struct MaskCase {
  const char* name;
  // Pairs of a secret's name and its value; the name is what the replacement shows.
  SecretValues values;
  std::string text;
  std::string want;
};

class MaskSecrets : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecrets, Masks) {
  const auto& c = GetParam();
  EXPECT_EQ(qn::mask_secrets(c.values, c.text), c.want) << c.name;
}

// Longer values go first, and equal lengths go in name order. In "abcd", x takes "abc", so y's
// "bcd" overlaps a masked part and is skipped, which leaves "<secret:x>d". In "xabc bc", a takes
// "xab"; the first "bc" overlaps it and stays as a lone c, while the second is replaced by b.
INSTANTIATE_TEST_SUITE_P(
    Report, MaskSecrets,
    ::testing::Values(
        MaskCase{"no secrets", {}, "hunter2", "hunter2"},
        MaskCase{"empty value masks nothing", {{"pw", ""}}, "a b", "a b"},
        MaskCase{"every occurrence", {{"pw", "hunter2"}}, "hunter2 and hunter2hunter2", "<secret:pw> and <secret:pw><secret:pw>"},
        MaskCase{"longer value first", {{"a", "pass"}, {"b", "password"}}, "password pass",
                 "<secret:b> <secret:a>"},
        MaskCase{"equal lengths in name order", {{"x", "abc"}, {"y", "bcd"}}, "abcd", "<secret:x>d"},
        MaskCase{"shorter inside longer stays whole", {{"pin", "12"}, {"card", "4123"}}, "4123 12", "<secret:card> <secret:pin>"},
        // A replacement is never searched again: a later, shorter value that
        // occurs in "<secret:NAME>" leaves it alone.
        MaskCase{"replacement not searched again", {{"token", "longvalue"}, {"s", "secret"}, {"k", "ok"}},
                 "longvalue secret token", "<secret:token> <secret:s> t<secret:k>en"},
        MaskCase{"name text in replacement untouched", {{"pw", "hunter22"}, {"p", "pw"}}, "hunter22", "<secret:pw>"},
        MaskCase{"overlap with masked part skipped", {{"a", "xab"}, {"b", "bc"}}, "xabc bc", "<secret:a>c <secret:b>"},
        MaskCase{"multi-byte values", {{"n", "größe"}}, "Die größe!", "Die <secret:n>!"}),
    qn::testing::NamedCase());

TEST(Report, MaskSecretsInReport) {
  RunReport r = sample_report();
  r.message = "fill: typed hunter2";
  r.output = "pw=hunter2\n";
  r.steps[0].name = "Log in as hunter2";
  r.steps[1].error = "hunter2 rejected";
  // The mask would put angle brackets and a colon into the part's name, so there it is spelled
  // secret-pw instead.
  r.evidence[0].part = "02-hunter2.png";
  // The screenshot's bytes hold the secret on purpose: that they come out equal shows they were
  // not searched.
  r.evidence[0].data = bytes("PNG hunter2");
  // The 0xFF keeps this snapshot from being valid JSON text. It must be masked all the same, and
  // the bad byte becomes U+FFFD.
  r.evidence[1].data = bytes("{\"v\":\"hunter2\",\"bad\":\"\xff\"}");
  const std::vector<std::uint8_t> screenshot = r.evidence[0].data;

  // With no secrets the report must stay equal to the original, including the invalid byte in the
  // snapshot, which is replaced just when there is something to mask.
  RunReport unchanged = r;
  unchanged.mask_secrets({});
  EXPECT_EQ(unchanged, r);

  r.mask_secrets({{"pw", "hunter2"}});
  EXPECT_EQ(r.message, "fill: typed <secret:pw>");
  EXPECT_EQ(r.output, "pw=<secret:pw>\n");
  EXPECT_EQ(r.steps[0].name, "Log in as <secret:pw>");
  EXPECT_EQ(r.steps[1].error, "<secret:pw> rejected");
  EXPECT_EQ(r.steps[0].error, std::nullopt);
  EXPECT_EQ(r.evidence[0].part, "02-secret-pw.png");  // still a file name
  EXPECT_EQ(r.evidence[0].data, screenshot);  // screenshots are left alone
  EXPECT_EQ(r.evidence[1].data, bytes("{\"v\":\"<secret:pw>\",\"bad\":\"\xEF\xBF\xBD\"}"));
}

// A withheld secret is known by name but has no value, so value() gives nullopt for it. Names are
// compared with their case: "B" is not "b".
TEST(Report, JourneySecretsAndOpError) {
  JourneySecrets s{{{"a", "1"}}, {"b"}};
  EXPECT_EQ(s.value("a"), "1");
  EXPECT_EQ(s.value("b"), std::nullopt);
  EXPECT_TRUE(s.is_withheld("b"));
  EXPECT_FALSE(s.is_withheld("a"));
  EXPECT_FALSE(s.is_withheld("B"));

  EXPECT_EQ(OpError::failed("no element").message(), "no element");
  EXPECT_EQ(OpError::error("bad option").message(), "bad option");
  EXPECT_EQ(OpError::aborted().message(), "aborted");
  EXPECT_EQ(OpError::error("x").kind, OpError::Kind::Error);
}

TEST(RunReport, SnapshotDocumentsAreMaskedAsTrees) {
  RunReport r;
  StepReport step;
  step.name = "s";
  r.steps.push_back(step);
  // In JSON text the quote of this value is written \" and in the URL it is %22, with + for the
  // space, so a plain search of the document for the value finds neither. Both must still be
  // masked.
  const std::string secret = "a\"b c";
  nlohmann::json document{{"url", "http://127.0.0.1/?p=a%22b+c"}, {"tree", {{"value", secret}}}};
  const std::string text = document.dump(2);
  r.evidence.push_back(EvidenceItem{"p.snapshot.json", 0, EvidenceKind::snapshot, "application/json",
                                    std::vector<std::uint8_t>(text.begin(), text.end())});
  r.mask_secrets({{"pw", secret}});
  // The document is parsed again so that the check is on its values and not on their layout.
  const nlohmann::json masked = nlohmann::json::parse(std::string(r.evidence[0].data.begin(), r.evidence[0].data.end()));
  EXPECT_EQ(masked["url"], "http://127.0.0.1/?p=<secret:pw>");
  EXPECT_EQ(masked["tree"]["value"], "<secret:pw>");
}

}  // namespace
}  // namespace qn::run
