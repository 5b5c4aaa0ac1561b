/*
 * Checks a run's report from collection to disk: the recorder that gathers steps, output and
 * evidence, the masking of secret values, the JSON forms, and the folder the result is written to.
 * One sample report feeds most JSON and folder tests, and two constants hold its exact text, so
 * the sample and both texts have to change together. Folder tests start from an empty directory
 * named after the test. Recorder tests set the plan and options first and then build a recorder,
 * which also sees options changed afterwards.
 */
#include "script/report.hpp"

#include "script/run_control.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// A literal passed here ends at its first zero byte, because it becomes a string_view by its
// length as a C string.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Counts upwards from the given byte, so that the 16 bytes differ and a swapped one shows in the
// text: 1 gives 01, 02 up to 10 in hex, 0xa0 gives a0 up to af.
UuidBytes test_uuid(std::uint8_t first) {
  UuidBytes u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(first + i);
  return u;
}

// A fixed UTC second plus a fraction. The parameter holds whole milliseconds, so callers add
// anything finer to the returned time.
system_clock::time_point at(milliseconds past_second) {
  return sys_days{year{2026} / 12 / 14} + 8h + 58min + 30s + past_second;
}

// A finished run with two steps, two evidence items and a request.
RunReport sample_report() {
  RunReport r;
  r.run_id = test_uuid(1);
  r.journey = "checkout";
  // Negative on purpose for the layouts: the sign has to survive in the text and in the value
  // form.
  r.revision = -3;
  r.script_hash = "abc";
  r.started_at = at(120ms);
  r.duration_ms = 1500;
  r.result = RunResult::failed;
  r.message = "click: no element";
  r.steps.push_back(StepReport{"Log in", 0, 20, RunResult::passed, std::nullopt, std::nullopt, {}});
  // The numbers at the end are positions in r.evidence, in the order of the two push_back calls
  // below.
  r.steps.push_back(StepReport{"Pay", 20, 980, RunResult::failed, "click: no element", 7, {0, 1}});
  r.output = std::nullopt;
  r.skipped_since_last = 2;
  // The second field is the step's position counted from 0, so 1 is "Pay", while the part name
  // counts steps from 1 and starts with "02".
  r.evidence.push_back(EvidenceItem{"02-pay.png", 1, EvidenceKind::screenshot, "image/png", bytes("PNG")});
  r.evidence.push_back(EvidenceItem{"02-pay.snapshot.json", 1, EvidenceKind::snapshot, "application/json", bytes("{}")});
  r.request = test_uuid(0xa0);
  return r;
}

// Compared byte for byte, so spaces and member order matter. Missing values such as "output" are
// written as null. There is no newline after the last brace; the result folder's file adds one.
const char* const kSamplePretty = R"({
  "run_id": "01020304-0506-0708-090a-0b0c0d0e0f10",
  "journey": "checkout",
  "revision": -3,
  "script_hash": "abc",
  "started_at": "2026-12-14T08:58:30.12Z",
  "duration_ms": 1500,
  "result": "failed",
  "message": "click: no element",
  "steps": [
    {
      "name": "Log in",
      "offset_ms": 0,
      "duration_ms": 20,
      "result": "passed",
      "error": null,
      "line": null,
      "evidence": []
    },
    {
      "name": "Pay",
      "offset_ms": 20,
      "duration_ms": 980,
      "result": "failed",
      "error": "click: no element",
      "line": 7,
      "evidence": [
        0,
        1
      ]
    }
  ],
  "output": null,
  "skipped_since_last": 2,
  "evidence": [
    {
      "part": "02-pay.png",
      "step": 1,
      "kind": "screenshot",
      "media_type": "image/png"
    },
    {
      "part": "02-pay.snapshot.json",
      "step": 1,
      "kind": "snapshot",
      "media_type": "application/json"
    }
  ],
  "request": "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"
})";

// The same members without any layout whitespace. Adjacent literals are joined by the language, so
// the line breaks here add nothing to the text.
const char* const kSampleCompact =
    R"({"run_id":"01020304-0506-0708-090a-0b0c0d0e0f10","journey":"checkout","revision":-3,"script_hash":"abc",)"
    R"("started_at":"2026-12-14T08:58:30.12Z","duration_ms":1500,"result":"failed","message":"click: no element",)"
    R"("steps":[{"name":"Log in","offset_ms":0,"duration_ms":20,"result":"passed","error":null,"line":null,)"
    R"("evidence":[]},{"name":"Pay","offset_ms":20,"duration_ms":980,"result":"failed","error":"click: no element",)"
    R"("line":7,"evidence":[0,1]}],"output":null,"skipped_since_last":2,"evidence":[{"part":"02-pay.png","step":1,)"
    R"("kind":"screenshot","media_type":"image/png"},{"part":"02-pay.snapshot.json","step":1,"kind":"snapshot",)"
    R"("media_type":"application/json"}],"request":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"})";

// These texts appear as "result" and "kind" in the JSON, so changing one changes the written
// format.
TEST(Report, Texts) {
  EXPECT_EQ(as_str(RunResult::passed), "passed");
  EXPECT_EQ(as_str(RunResult::failed), "failed");
  EXPECT_EQ(as_str(RunResult::error), "error");
  EXPECT_EQ(as_str(RunResult::not_run), "not_run");
  EXPECT_EQ(as_str(EvidenceKind::screenshot), "screenshot");
  EXPECT_EQ(as_str(EvidenceKind::snapshot), "snapshot");
}

TEST(Report, JsonBothLayoutsByteForByte) {
  const RunReport r = sample_report();
  EXPECT_EQ(r.to_json(JsonLayout::pretty), kSamplePretty);
  EXPECT_EQ(r.to_json(JsonLayout::compact), kSampleCompact);
  // Writing does not change the report; the same bytes come out again.
  EXPECT_EQ(r.to_json(JsonLayout::pretty), kSamplePretty);
}

TEST(Report, StepAndItemWriters) {
  const RunReport r = sample_report();
  std::string out;
  r.steps[1].write_json(out, JsonLayout::compact);
  EXPECT_EQ(out,
            R"({"name":"Pay","offset_ms":20,"duration_ms":980,"result":"failed","error":"click: no element","line":7,)"
            R"("evidence":[0,1]})");
  // Emptied so that the second comparison sees the item's text alone.
  out.clear();
  // Written on its own, an item is indented from column 0: its members get two spaces, against six
  // inside the whole report.
  r.evidence[0].write_json(out, JsonLayout::pretty);
  EXPECT_EQ(out, "{\n  \"part\": \"02-pay.png\",\n  \"step\": 1,\n  \"kind\": \"screenshot\",\n  \"media_type\": \"image/png\"\n}");
}

// The layouts agree with an independent JSON library's pretty and compact
// forms of the same members, also for texts that need escaping.
TEST(Report, LayoutsMatchGenericJsonDump) {
  RunReport r = sample_report();
  r.message = std::string("q\"uote\\ back/slash\b\f\n\r\t\x01\x1f\x7f é ✓", 27);
  r.output = "line 1\nline 2\n";
  // Characters outside ASCII stay as UTF-8 in both writers, since dump() escapes them only on
  // request; the tab still becomes \t.
  r.steps[0].name = "Ünïcode\tstep";
  // Without a request the member is left out, so the expected tree has none either.
  r.request.reset();

  // ordered_json keeps members in the order they are inserted. The plain json type sorts them by
  // key, and the comparison with the report's own order would fail.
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
    // Both branches are wrapped so that they have one type; nullptr becomes a JSON null.
    step["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    step["line"] = s.line ? nlohmann::ordered_json(*s.line) : nlohmann::ordered_json(nullptr);
    step["evidence"] = s.evidence;
    want["steps"].push_back(step);
  }
  want["output"] = *r.output;
  want["skipped_since_last"] = r.skipped_since_last;
  want["evidence"] = nlohmann::ordered_json::array();
  // A braced list of pairs that each begin with a string is turned into an object, so every item
  // adds one object to the array.
  for (const auto& e : r.evidence)
    want["evidence"].push_back({{"part", e.part}, {"step", e.step}, {"kind", as_str(e.kind)}, {"media_type", e.media_type}});

  // An indent of 2 is the pretty layout; dump() without an argument writes no whitespace, which is
  // the compact one.
  EXPECT_EQ(r.to_json(JsonLayout::pretty), want.dump(2));
  EXPECT_EQ(r.to_json(JsonLayout::compact), want.dump());
  EXPECT_NE(r.to_json(JsonLayout::compact).find(R"(\b\f\n\r\t\u0001\u001f)"), std::string::npos);
}

TEST(Report, EmptyListsAndNulls) {
  RunReport r;
  r.run_id = test_uuid(1);
  r.started_at = at(0ms);
  const std::string pretty = r.to_json(JsonLayout::pretty);
  EXPECT_NE(pretty.find("  \"message\": null,\n  \"steps\": [],\n  \"output\": null,"), std::string::npos) << pretty;
  // With no request, "evidence" is the last member and must not be followed by a comma.
  EXPECT_NE(pretty.find("  \"evidence\": []\n}"), std::string::npos) << pretty;
  const std::string compact = r.to_json(JsonLayout::compact);
  EXPECT_NE(compact.find(R"("message":null,"steps":[],"output":null,"skipped_since_last":0,"evidence":[]})"),
            std::string::npos)
      << compact;
  // A missing request leaves no member at all, unlike message and output, which stay as null.
  EXPECT_EQ(compact.find("request"), std::string::npos);
  EXPECT_NE(compact.find(R"("revision":0,)"), std::string::npos);
}

TEST(Report, StartedAtFraction) {
  struct Case {
    system_clock::time_point t;
    const char* text;
  };
  // The fraction has as many digits as it needs: 120 ms gives .12, 123400 us gives .1234, 1 ns
  // gives nine digits, and a whole second has no point at all. The last case needs a system_clock
  // that counts nanoseconds; with a coarser one it would not compile.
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
    // The time is formatted for the tree and for the text, so both are compared.
    EXPECT_EQ(r.to_value()["started_at"], c.text);
    EXPECT_NE(r.to_json(JsonLayout::compact).find(std::string("\"started_at\":\"") + c.text + "\""), std::string::npos);
  }
}

TEST(Report, InvalidUtf8IsWrittenAsReplacement) {
  RunReport r;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xff escape. The lone byte 0xFF is not valid UTF-8 and comes out as U+FFFD, the bytes EF BF
  // BD.
  r.message = "a\xff" "b";
  EXPECT_NE(r.to_json(JsonLayout::compact).find("\"message\":\"a\xEF\xBF\xBD" "b\""), std::string::npos);
  EXPECT_EQ(r.to_value()["message"], "a\xEF\xBF\xBD" "b");
}

TEST(Report, ErrorReport) {
  JourneyPlan plan;
  plan.name = "checkout";
  plan.revision = 42;
  plan.script_hash = "ff";
  // The report takes its start time from the clock, so it is bracketed by two readings instead of
  // being compared with a fixed time.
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
  // The upper four bits of byte 6 hold a UUID's version.
  EXPECT_EQ(r.run_id[6] >> 4, 7);  // a version-7 id

  const RunReport empty = RunReport::error_from_str(plan, "");
  // An empty message is still a message: it is written as "" and not as null.
  EXPECT_EQ(empty.message, std::optional<std::string>(""));
  EXPECT_NE(empty.to_json(JsonLayout::compact).find(R"("message":"",)"), std::string::npos);
  // Two reports for the same plan get different ids.
  EXPECT_NE(empty.run_id, r.run_id);
}

TEST(Report, ValueFormOrdersMembersByKey) {
  const RunReport r = sample_report();
  // The plain json type keeps object members sorted by key, so this form starts with "duration_ms"
  // where the written text starts with "run_id". Code that needs the report's own order has to use
  // to_json.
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
  // is_number_integer() is also true for unsigned numbers, so the second test is what shows that
  // the revision is stored as signed.
  EXPECT_TRUE(v["revision"].is_number_integer() && !v["revision"].is_number_unsigned());
  EXPECT_TRUE(v["duration_ms"].is_number_unsigned());
  RunReport no_request = r;
  no_request.request.reset();
  EXPECT_FALSE(no_request.to_value().contains("request"));
}

TEST(Report, ListOfReports) {
  std::string out;
  // An empty list still writes its brackets, so the text is valid JSON.
  write_json_list(out, {});
  EXPECT_EQ(out, "[]");
  const RunReport r = sample_report();
  const std::vector<RunReport> two{r, r};
  out.clear();
  write_json_list(out, two);
  // The list uses the compact layout, with a bare comma between reports.
  EXPECT_EQ(out, std::string("[") + kSampleCompact + "," + kSampleCompact + "]");
}

// ---------------------------------------------------------------------------
// Masking

struct MaskCase {
  // Printed when a case fails, to tell which one it was.
  const char* name;
  SecretValues values;
  std::string text;
  std::string want;
};

class MaskSecrets : public ::testing::TestWithParam<MaskCase> {};

// Runs once for each case in the list below.
TEST_P(MaskSecrets, Masks) {
  const auto& c = GetParam();
  EXPECT_EQ(qn::mask_secrets(c.values, c.text), c.want) << c.name;
}

// Longer values are replaced before shorter ones, so "password" is not broken up by "pass". Text
// already covered by a match is not matched again: in "xabc bc" the value "xab" goes first and
// takes the "b", so the "c" after it stays and just the later "bc" is masked. In "abcd" the values
// "abc" and "bcd" are equally long; "x" comes before "y", so "abc" is replaced and "d" remains.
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
        MaskCase{"multi-byte values", {{"n", "größe"}}, "Die größe!", "Die <secret:n>!"}));

TEST(Report, MaskSecretsInReport) {
  RunReport r = sample_report();
  r.message = "fill: typed hunter2";
  r.output = "pw=hunter2\n";
  r.steps[0].name = "Log in as hunter2";
  r.steps[1].error = "hunter2 rejected";
  r.evidence[0].part = "02-hunter2.png";
  // Holds the secret's bytes so that the test can tell a screenshot that is left alone from one
  // that is searched.
  r.evidence[0].data = bytes("PNG hunter2");
  // The 0xFF byte makes this snapshot unreadable for a strict JSON parser. The bytes expected
  // below keep the member order and show the value masked all the same, with the bad byte replaced
  // by U+FFFD.
  r.evidence[1].data = bytes("{\"v\":\"hunter2\",\"bad\":\"\xff\"}");
  const std::vector<std::uint8_t> screenshot = r.evidence[0].data;

  RunReport unchanged = r;
  // With no secret values the report stays equal in full; even the invalid byte in the snapshot is
  // not rewritten.
  unchanged.mask_secrets({});
  EXPECT_EQ(unchanged, r);

  r.mask_secrets({{"pw", "hunter2"}});
  EXPECT_EQ(r.message, "fill: typed <secret:pw>");
  EXPECT_EQ(r.output, "pw=<secret:pw>\n");
  EXPECT_EQ(r.steps[0].name, "Log in as <secret:pw>");
  EXPECT_EQ(r.steps[1].error, "<secret:pw> rejected");
  // An absent error stays absent and does not turn into an empty text.
  EXPECT_EQ(r.steps[0].error, std::nullopt);
  EXPECT_EQ(r.evidence[0].part, "02-<secret:pw>.png");
  EXPECT_EQ(r.evidence[0].data, screenshot);  // screenshots are left alone
  EXPECT_EQ(r.evidence[1].data, bytes("{\"v\":\"<secret:pw>\",\"bad\":\"\xEF\xBF\xBD\"}"));
}

// ---------------------------------------------------------------------------
// Slug

TEST(Report, Slug) {
  struct Case {
    std::string text;
    std::string slug;
  };
  // ASCII letters are lower-cased, and each run of other characters apart from digits becomes one
  // "-", dropped at either end. "Ünïcode" gives "n-code": the leading run vanishes and the "ï"
  // becomes the dash. At most 48 characters are kept, and a dash dropped from the front does not
  // count towards them. If nothing is left, the slug is "step".
  const Case cases[] = {
      {"Log in, then check the inbox!", "log-in-then-check-the-inbox"},
      {"Log in (2FA)", "log-in-2fa"},
      {"Ünïcode", "n-code"},
      {"!!!", "step"},
      {"ÄÖÜ", "step"},
      {"", "step"},
      {"----", "step"},
      {"a  --  b", "a-b"},
      {std::string(60, 'X'), std::string(48, 'x')},
      {std::string(47, 'a') + " b", std::string(47, 'a')},  // the 48th character is "-": dropped
      {"-" + std::string(47, 'a') + "b", std::string(47, 'a') + "b"},
      {"Step 10: Pay", "step-10-pay"},
  };
  for (const auto& c : cases) EXPECT_EQ(runner::slug(c.text), c.slug) << c.text;
}

// ---------------------------------------------------------------------------
// Result folder

class ResultDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests running at the same time do not share a
    // folder.
    root_ = fs::path(QN_BINARY_DIR) / "tmp" /
            ("result_dir_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what an interrupted earlier run may have left; names() would list it too.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // Also runs after a failed ASSERT, so the folder does not pile up in the build tree.
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode keeps line ends as they are on disk. A missing file reads as an empty string, so
  // an empty result does not prove that the file exists.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives entries in no set order; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST_F(ResultDir, WritesEvidenceAndResult) {
  // Neither folder exists yet, so the writer has to create the parents as well.
  const fs::path dir = root_ / "a" / "b";
  const RunReport r = sample_report();
  ASSERT_TRUE(runner::write_result_dir(dir, r));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"02-pay.png", "02-pay.snapshot.json", "result.json"}));
  EXPECT_EQ(read(dir / "02-pay.png"), "PNG");
  EXPECT_EQ(read(dir / "02-pay.snapshot.json"), "{}");
  EXPECT_EQ(read(dir / "result.json"), std::string(kSamplePretty) + "\n");
}

TEST_F(ResultDir, WithoutEvidenceOnlyResult) {
  RunReport r = sample_report();
  r.evidence.clear();
  // The steps refer to evidence by position, so their lists are emptied along with the items.
  r.steps[1].evidence.clear();
  ASSERT_TRUE(runner::write_result_dir(root_, r));
  EXPECT_EQ(names(root_), std::vector<std::string>{"result.json"});
  const std::string text = read(root_ / "result.json");
  // Guards the subtraction below, which would wrap around for a shorter text.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

TEST_F(ResultDir, ExistingFolderReplacesNamedFilesOnly) {
  // Each temporary stream is closed at the end of its statement, so the old contents are on disk
  // before the report is written.
  std::ofstream(root_ / "result.json") << "old old old old old old old old old old old old old old old old old";
  // Longer than the new picture, so leftover bytes at the end would show if the file were not cut.
  std::ofstream(root_ / "02-pay.png") << "old picture that is longer";
  std::ofstream(root_ / "notes.txt") << "keep";
  RunReport r = sample_report();
  // Two items with the same part: the later one's file stays.
  r.evidence.push_back(EvidenceItem{"02-pay.png", 1, EvidenceKind::screenshot, "image/png", bytes("PNG2")});
  ASSERT_TRUE(runner::write_result_dir(root_, r));
  EXPECT_EQ(read(root_ / "02-pay.png"), "PNG2");
  EXPECT_EQ(read(root_ / "notes.txt"), "keep");
  EXPECT_EQ(read(root_ / "result.json"), r.to_json(JsonLayout::pretty) + "\n");
}

TEST_F(ResultDir, FileInTheWayFailsFirst) {
  std::ofstream(root_ / "blocker") << "x";
  // The parent of the target is a regular file, so the folder cannot be created and the call fails
  // before it writes anything.
  auto result = runner::write_result_dir(root_ / "blocker" / "out", sample_report());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().text().empty());
  EXPECT_EQ(names(root_), std::vector<std::string>{"blocker"});
}

TEST_F(ResultDir, EvidenceFailureLeavesResultUnwritten) {
  // Evidence is written in list order and result.json after it. In a folder new to the run, the
  // presence of result.json therefore means that its evidence files were written.
  RunReport r = sample_report();
  fs::create_directories(root_ / "02-pay.snapshot.json");  // a folder where the second file goes
  auto result = runner::write_result_dir(root_, r);
  ASSERT_FALSE(result);
  // The error names the file that could not be written, followed by the reason.
  EXPECT_NE(result.error().text().find("02-pay.snapshot.json: "), std::string::npos) << result.error().text();
  EXPECT_EQ(read(root_ / "02-pay.png"), "PNG");  // what was written stays
  EXPECT_FALSE(fs::exists(root_ / "result.json"));
}

// A part name is a file name inside the folder: anything that could reach
// outside it is refused before anything is written.
TEST_F(ResultDir, RefusesPartNamesOutsideTheFolder) {
  // Backslashes are refused as well as slashes. The last entry is built with its length, because a
  // plain literal would end at the zero byte and become the acceptable name "a".
  const std::string bad[] = {"../escape.png", "..", ".", "", "sub/x.png", "sub\\x.png", "/tmp/abs.png",
                             std::string("a\0b", 3)};
  for (const auto& part : bad) {
    EXPECT_FALSE(runner::is_plain_file_name(part)) << part;
    RunReport r = sample_report();
    // The bad name is in the second item. A check made while writing would already have stored the
    // first picture, so the missing folder below shows that the names are tested before the first
    // write.
    r.evidence[1].part = part;
    const fs::path dir = root_ / "out";
    auto result = runner::write_result_dir(dir, r);
    ASSERT_FALSE(result) << part;
    EXPECT_NE(result.error().text().find("is not a plain file name"), std::string::npos) << result.error().text();
    EXPECT_FALSE(fs::exists(dir)) << part;
  }
  // Where the first bad name would have landed, seen from the folder "out".
  EXPECT_FALSE(fs::exists(root_ / "escape.png"));
  // Dots are refused only as the whole name "." or "..". The last two are shapes the program makes
  // itself: a run id with a number, and a name with a masked secret in it.
  for (const char* good : {"01-log-in.png", "..x", "x..", "0190a6d2-7f3c-7a31-9b2e-4c1d5e6f7a8b-0", "02-<secret:pw>.png"})
    EXPECT_TRUE(runner::is_plain_file_name(good)) << good;
}

// ---------------------------------------------------------------------------
// Recorder

class Recorder : public ::testing::Test {
 protected:
  Recorder() {
    plan_.name = "j";
    plan_.secrets.values = {{"pw", "Hunter2"}};
  }
  // Passes no run control, which is enough for steps, output and evidence. Tests about failures
  // and deadlines build their own recorder with one.
  RunRecorder make() { return RunRecorder(nullptr, plan_, options_, test_uuid(1)); }

  JourneyPlan plan_;
  // The recorder refers to this object and does not copy it: tests below change it after make()
  // and the recorder follows. It must therefore outlive the recorder.
  RunOptions options_;
};

TEST_F(Recorder, BeginAndEnsureStep) {
  // The last argument is the start of the run. Placing it 1500 ms back gives the first step a
  // known lower bound for its offset; the upper bound of a minute leaves room for a slow machine.
  RunRecorder rec(nullptr, plan_, options_, test_uuid(1), RunRecorder::Clock::now() - 1500ms);
  rec.ensure_step();  // no step yet: the implicit "start"
  ASSERT_EQ(rec.steps.size(), 1u);
  EXPECT_EQ(rec.steps[0].name, "start");
  EXPECT_TRUE(rec.step_open);
  EXPECT_GE(rec.steps[0].offset_ms, 1500u);
  EXPECT_LT(rec.steps[0].offset_ms, 60000u);
  // A step counts as passed from the moment it begins, until something marks it otherwise.
  EXPECT_EQ(rec.steps[0].result, RunResult::passed);

  rec.ensure_step();  // open: nothing
  EXPECT_EQ(rec.steps.size(), 1u);

  rec.screenshot_count = 3;
  rec.begin_step("Pay");
  EXPECT_EQ(rec.steps.size(), 2u);
  // Screenshots are counted per step, so a new step starts again at 0.
  EXPECT_EQ(rec.screenshot_count, 0u);
  rec.step_open = false;  // the step loop closed it
  rec.ensure_step();      // the last step opens again
  EXPECT_EQ(rec.steps.size(), 2u);
  EXPECT_TRUE(rec.step_open);

  RunRecorder future(nullptr, plan_, options_, test_uuid(1), RunRecorder::Clock::now() + 1h);
  future.begin_step("x");
  EXPECT_EQ(future.steps[0].offset_ms, 0u);  // a clock before the start counts 0
}

TEST_F(Recorder, AppendOutput) {
  // A text is kept whole while the output so far plus the text stays below the cap. When cut, it
  // gets the room left after the 20 bytes of the marker, so the cut output does not exceed the
  // cap: 10 + 20 = 30.
  options_.output_cap = 30;
  {
    auto rec = make();
    rec.append_output("");
    rec.append_output("hello");
    // Each call ends its text with a newline, so an empty text still adds an empty line.
    EXPECT_EQ(rec.output, "\nhello\n");
  }
  {
    auto rec = make();
    rec.append_output(std::string(29, 'a'));  // 29 < 30: kept whole
    EXPECT_EQ(rec.output, std::string(29, 'a') + "\n");
  }
  {
    auto rec = make();
    rec.append_output(std::string(30, 'a'));  // reaches the cap exactly: cut
    EXPECT_EQ(rec.output, std::string(10, 'a') + "\n[output truncated]\n");
    EXPECT_TRUE(rec.output_truncated);
    rec.append_output("");  // everything after the marker is dropped
    EXPECT_EQ(rec.output, std::string(10, 'a') + "\n[output truncated]\n");
  }
  {
    auto rec = make();
    // Nine digits and the newline: the newline counts towards the cap in the next call.
    rec.append_output("123456789");             // 10 bytes of output
    rec.append_output(std::string(20, 'b'));  // room = 30 - (10 + 20) = 0: the marker alone
    EXPECT_EQ(rec.output, "123456789\n\n[output truncated]\n");
  }
  {
    // The cut falls between characters, not bytes, so the output remains valid UTF-8 and may end a
    // little below the cap.
    options_.output_cap = 25;
    auto rec = make();
    // Room 25 - 20 = 5 bytes would split the third é: only the first two are kept.
    rec.append_output("\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(20, 'z'));
    EXPECT_EQ(rec.output, "\xC3\xA9\xC3\xA9\n[output truncated]\n");
  }
}

TEST_F(Recorder, AddEvidenceCap) {
  options_.evidence_cap = 10;
  auto rec = make();
  rec.begin_step("a");
  EXPECT_TRUE(rec.add_evidence(0, "p0", EvidenceKind::screenshot, "image/png", bytes("123456")));
  // 6 + 5 = 11 is over the cap of 10. The item is refused whole and the byte count stays at 6, so
  // the smaller one that follows still fits.
  EXPECT_FALSE(rec.add_evidence(0, "p1", EvidenceKind::screenshot, "image/png", bytes("12345")));
  EXPECT_EQ(rec.evidence_bytes, 6u);
  EXPECT_TRUE(rec.add_evidence(0, "p2", EvidenceKind::snapshot, "application/json", bytes("1234")));  // exactly the cap
  EXPECT_EQ(rec.evidence_bytes, 10u);
  rec.begin_step("b");
  EXPECT_FALSE(rec.add_evidence(1, "p3", EvidenceKind::screenshot, "image/png", bytes("1")));
  ASSERT_EQ(rec.evidence.size(), 2u);
  EXPECT_EQ(rec.evidence[1], (EvidenceItem{"p2", 0, EvidenceKind::snapshot, "application/json", bytes("1234")}));
  // Steps list the positions of stored items. The refused "p1" took no position, so "p2" is number
  // 1.
  EXPECT_EQ(rec.steps[0].evidence, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(rec.steps[1].evidence.empty());

  // Switched on while the recorder is in use: the cap of 10 no longer applies, and 100 more bytes
  // are accepted.
  options_.full_evidence = true;
  EXPECT_TRUE(rec.add_evidence(1, "p4", EvidenceKind::screenshot, "image/png", std::vector<std::uint8_t>(100)));
  EXPECT_EQ(rec.evidence_bytes, 110u);
  EXPECT_EQ(rec.steps[1].evidence, (std::vector<std::uint64_t>{2}));
}

TEST_F(Recorder, EvidencePart) {
  auto rec = make();
  rec.begin_step("Log in");
  // Without full evidence the name is the run id and the number of items stored so far; step,
  // label and extension do not appear in it.
  EXPECT_EQ(rec.evidence_part(0, std::nullopt, "png"), "01020304-0506-0708-090a-0b0c0d0e0f10-0");
  rec.add_evidence(0, "x", EvidenceKind::screenshot, "image/png", bytes("1"));
  EXPECT_EQ(rec.evidence_part(0, "after pay", "png"), "01020304-0506-0708-090a-0b0c0d0e0f10-1");

  options_.full_evidence = true;
  // With full evidence the name is built from the step's number counted from 1, its slug, the
  // label's slug if there is one, and the extension.
  EXPECT_EQ(rec.evidence_part(0, std::nullopt, "png"), "01-log-in.png");
  // Adds 100 steps to the first, 101 in all. Position 11 is "Check out" and becomes "12"; position
  // 100 becomes "101", as the padding to two digits is a minimum.
  for (int i = 1; i < 101; ++i) rec.begin_step(i == 11 ? "Check out" : "s");
  EXPECT_EQ(rec.evidence_part(11, "after pay", "snapshot.json"), "12-check-out-after-pay.snapshot.json");
  EXPECT_EQ(rec.evidence_part(100, "!!!", "png"), "101-s-step.png");
  // A secret in a step name or label does not reach the part name.
  rec.begin_step("Log in as Hunter2");
  // Masking has to come before the slug: "<secret:pw>" then turns into "secret-pw". The other way
  // round, the slug would lower-case the value, and the name would carry it in a form that no
  // longer equals the stored one.
  EXPECT_EQ(rec.evidence_part(101, "Hunter2", "png"), "102-log-in-as-secret-pw-secret-pw.png");
}

TEST_F(Recorder, TextOrSecret) {
  plan_.secrets.withheld = {"wh"};
  auto rec = make();
  using nlohmann::json;
  // Null counts as an empty text, and strings are taken as they are. Numbers, booleans and lists
  // become compact JSON, so "[1, 2]" loses its space.
  EXPECT_EQ(runner::text_or_secret(rec, json(nullptr)).value(), "");
  EXPECT_EQ(runner::text_or_secret(rec, json("abc")).value(), "abc");
  EXPECT_EQ(runner::text_or_secret(rec, json(5)).value(), "5");
  EXPECT_EQ(runner::text_or_secret(rec, json::parse("[1, 2]")).value(), "[1,2]");
  EXPECT_EQ(runner::text_or_secret(rec, json(true)).value(), "true");
  // An object stands for a secret if its "secret" member is a text; other members are ignored.
  EXPECT_EQ(runner::text_or_secret(rec, json::parse(R"({"secret":"pw","x":1})")).value(), "Hunter2");
  // A withheld name gets the same wording as an unknown one, such as the next case.
  EXPECT_EQ(runner::text_or_secret(rec, json::parse(R"({"secret":"wh"})")).error(),
            OpError::error("\"wh\" is not one of the journey's secrets"));
  // The name is quoted as a JSON string, so a quote inside it is escaped in the message.
  EXPECT_EQ(runner::text_or_secret(rec, json::parse(R"({"secret":"a\"b"})")).error(),
            OpError::error("\"a\\\"b\" is not one of the journey's secrets"));
  EXPECT_EQ(runner::text_or_secret(rec, json::parse(R"({"secret":1})")).error(),
            OpError::error("a text or app.secret(name) is expected"));
  // Without a usable name the error says what is expected instead of naming a secret.
  EXPECT_EQ(runner::text_or_secret(rec, json::object()).error(), OpError::error("a text or app.secret(name) is expected"));
}

TEST_F(Recorder, OpFailed) {
  auto control = RunControl::create(Duration::from_secs(60));
  RunRecorder rec(control, plan_, options_, test_uuid(1));
  // An aborted operation gives the script a text, but it is recorded as a failure only once the
  // deadline has passed, as the last case here shows.
  EXPECT_EQ(runner::op_failed(rec, OpError::aborted(), "click", 3), "the run has ended");
  EXPECT_EQ(control->failure(), std::nullopt);  // before the deadline nothing is recorded

  // The operation's name is put in front of the message, and the same text goes to the script and
  // into the run control. Recording it also ends the run.
  EXPECT_EQ(runner::op_failed(rec, OpError::failed("no element matches { text: \"x\" }"), "click", 4),
            "click: no element matches { text: \"x\" }");
  EXPECT_TRUE(control->is_ended());
  EXPECT_EQ(control->failure(), (RunFailure{"click: no element matches { text: \"x\" }", 4, false, RunResult::failed}));
  // A later failure is still the script's text but does not replace the first.
  EXPECT_EQ(runner::op_failed(rec, OpError::error("bad option"), "fill", std::nullopt), "fill: bad option");
  EXPECT_EQ(control->failure()->message, "click: no element matches { text: \"x\" }");

  // A new control is needed because the first keeps its first failure. It shows how the kind
  // decides the result: Error gives RunResult::error, where failed above gave RunResult::failed.
  auto second = RunControl::create(Duration::from_secs(60));
  RunRecorder rec2(second, plan_, options_, test_uuid(1));
  runner::op_failed(rec2, OpError::error("bad option"), "fill", 9);
  EXPECT_EQ(second->failure(), (RunFailure{"fill: bad option", 9, false, RunResult::error}));

  auto expired = RunControl::create(Duration{});  // the deadline is already reached
  RunRecorder rec3(expired, plan_, options_, test_uuid(1));
  EXPECT_EQ(runner::op_failed(rec3, OpError::aborted(), "waitFor", 5), "the run has ended");
  // Past the deadline an abort is recorded as the run's timeout, with the line of the operation
  // that was waiting, while the script still gets the general text.
  EXPECT_EQ(expired->failure(), (RunFailure{RunControl::timeout_message(Duration{}), 5, false, RunResult::failed}));
}

TEST_F(Recorder, WaitDeadline) {
  auto control = RunControl::create(Duration::from_secs(30));
  RunRecorder rec(control, plan_, options_, test_uuid(1));
  const auto run_deadline = control->deadline();
  // No limit, a negative one, infinity, NaN and numbers too large to convert fall back to the
  // run's own deadline. 18446744073709551616 is 2^64, the first value beyond a 64-bit unsigned
  // integer. 30001 ms is an ordinary wait that would end after the 30 s run, so it is cut to the
  // run's deadline.
  for (std::optional<double> t : {std::optional<double>{}, std::optional<double>{-1.0},
                                  std::optional<double>{std::numeric_limits<double>::infinity()},
                                  std::optional<double>{std::numeric_limits<double>::quiet_NaN()},
                                  std::optional<double>{1e30}, std::optional<double>{18446744073709551616.0},
                                  std::optional<double>{30001.0}})
    EXPECT_EQ(runner::wait_deadline(rec, t), run_deadline) << (t ? *t : -2);
  // Zero is a real limit that ends at once, and -0.0 counts as zero, not as negative. Fractions of
  // a millisecond are dropped: 250.9 waits 250 ms.
  for (double t : {0.0, -0.0, 250.9}) {
    // wait_deadline reads the clock itself, somewhere between these two readings, so the result is
    // tested against a range.
    const auto before = RunControl::Clock::now();
    const auto d = runner::wait_deadline(rec, t);
    const auto after = RunControl::Clock::now();
    const auto ms = milliseconds(static_cast<long>(t));
    EXPECT_GE(d, before + ms) << t;
    EXPECT_LE(d, after + ms) << t;
  }
}

TEST(Report, JourneySecretsAndOpError) {
  JourneySecrets s{{{"a", "1"}}, {"b"}};
  EXPECT_EQ(s.value("a"), "1");
  // A withheld name is known but has no value to give.
  EXPECT_EQ(s.value("b"), std::nullopt);
  EXPECT_TRUE(s.is_withheld("b"));
  EXPECT_FALSE(s.is_withheld("a"));
  // Names are compared with regard to case.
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
  // The quote is written as \" in JSON, so the raw value does not occur in the document's text. A
  // plain text search would miss it; the parsed tree holds it unescaped.
  const std::string secret = "a\"b c";
  // The URL carries the value in form encoding, %22 for the quote and + for the space, and this
  // form has to be masked too.
  nlohmann::json document{{"url", "http://127.0.0.1/?p=a%22b+c"}, {"tree", {{"value", secret}}}};
  const std::string text = document.dump(2);
  r.evidence.push_back(EvidenceItem{"p.snapshot.json", 0, EvidenceKind::snapshot, "application/json",
                                    std::vector<std::uint8_t>(text.begin(), text.end())});
  r.mask_secrets({{"pw", secret}});
  // Parsing again also shows that the masked document is still valid JSON.
  const nlohmann::json masked = nlohmann::json::parse(std::string(r.evidence[0].data.begin(), r.evidence[0].data.end()));
  EXPECT_EQ(masked["url"], "http://127.0.0.1/?p=<secret:pw>");
  EXPECT_EQ(masked["tree"]["value"], "<secret:pw>");
}

}  // namespace
}  // namespace qn
