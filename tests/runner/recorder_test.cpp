// The recorder of a run: steps, output, evidence and their part names, its
// bounds and the masking that keeps secret values out of everything a run
// writes (output cut after masking, placeholders never searched again, JSON
// values masked before they are escaped, unique part names, hard bounds on
// evidence with full evidence); and the helpers of the operations on it.
#include "runner/recorder.hpp"

#include "run/control.hpp"
#include "support/sample_report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qn::runner {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::test_uuid;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class RunnerRecorder : public ::testing::Test {
 protected:
  RunRecorder make() { return RunRecorder(nullptr, plan_, options_, UuidBytes{}); }
  run::JourneyPlan plan_;
  run::RunOptions options_;
};

TEST_F(RunnerRecorder, OutputIsMaskedBeforeTheCut) {
  plan_.secrets.values = {{"pw", "0123456789"}};
  options_.output_cap = 30;
  auto rec = make();
  // Unmasked, the cut would keep "ab" and the first 8 bytes of the secret;
  // masked first, the cut falls inside the placeholder's text instead.
  rec.append_output("ab0123456789" + std::string(20, 'z'));
  // Room: 30 - 20 (marker) = 10 bytes of "ab<secret:pw>zzz...".
  EXPECT_EQ(rec.output, "ab<secret:\n[output truncated]\n");
  EXPECT_TRUE(rec.output_truncated);

  auto whole = make();
  whole.append_output("pw=0123456789");
  EXPECT_EQ(whole.output, "pw=<secret:pw>\n");
}

TEST_F(RunnerRecorder, MaskingTwiceChangesNothingMore) {
  // A later, shorter value that occurs in a placeholder leaves it alone, also
  // when a text already masked is masked again (output, then the report).
  const SecretValues values{{"token", "longvalue"}, {"s", "secret"}, {"c", "cret:tok"}};
  const std::string once = qn::mask_secrets(values, "longvalue secret");
  EXPECT_EQ(once, "<secret:token> <secret:s>");
  EXPECT_EQ(qn::mask_secrets(values, once), once);
  EXPECT_EQ(qn::mask_secrets(values, qn::mask_secrets(values, once)), once);
}

TEST_F(RunnerRecorder, JsonValuesAreMaskedBeforeEscaping) {
  // A secret with a quote, a backslash, a control character and a multi-byte
  // character: its serialized form differs from its raw bytes.
  const std::string secret = "p\"a\\s\x01s\xC3\xA9";
  const SecretValues values{{"pw", secret}};
  json tree = json::parse(R"({"role":"textbox","children":[{"name":"x","value":""}]})");
  tree["children"][0]["value"] = "typed " + secret + " here";
  tree["name"] = secret;
  qn::mask_json(values, tree);
  const std::string text = tree.dump(2);
  EXPECT_EQ(text.find(json(secret).dump().substr(1, 5)), std::string::npos) << text;
  EXPECT_EQ(tree["children"][0]["value"], "typed <secret:pw> here");
  EXPECT_EQ(tree["name"], "<secret:pw>");
  EXPECT_EQ(tree["role"], "textbox");
}

TEST_F(RunnerRecorder, FullEvidenceHasAHardBound) {
  options_.full_evidence = true;
  options_.evidence_cap = 4;        // lifted by full evidence
  options_.full_evidence_cap = 10;  // still holds
  auto rec = make();
  rec.begin_step("a");
  EXPECT_TRUE(rec.add_evidence(0, "p0", run::EvidenceKind::screenshot, "image/png", bytes("1234567")));
  EXPECT_TRUE(rec.add_evidence(0, "p1", run::EvidenceKind::screenshot, "image/png", bytes("123")));  // exactly 10
  EXPECT_FALSE(rec.add_evidence(0, "p2", run::EvidenceKind::screenshot, "image/png", bytes("1")));
  EXPECT_EQ(rec.evidence_bytes, 10u);
  EXPECT_EQ(rec.evidence.size(), 2u);
}

TEST_F(RunnerRecorder, LastScreenshotOnlyLetsGoOfTheEarlierOnes) {
  // As a trial run keeps its evidence: snapshots all, screenshots only the
  // last, so that many steps on a heavy page stay within the bound.
  options_.full_evidence = true;
  options_.full_evidence_cap = 10;
  options_.last_screenshot_only = true;
  auto rec = make();
  rec.begin_step("a");
  EXPECT_TRUE(rec.add_evidence(0, "s0", run::EvidenceKind::snapshot, "application/json", bytes("12")));
  EXPECT_TRUE(rec.add_evidence(0, "p0", run::EvidenceKind::screenshot, "image/png", bytes("12345678")));
  rec.begin_step("b");
  EXPECT_TRUE(rec.add_evidence(1, "p1", run::EvidenceKind::screenshot, "image/png", bytes("1234567")));
  EXPECT_EQ(rec.evidence_bytes, 9u);
  ASSERT_EQ(rec.evidence.size(), 3u);
  EXPECT_TRUE(rec.evidence[1].data.empty()) << "the earlier screenshot gave its bytes back";
  EXPECT_EQ(rec.evidence[0].data, bytes("12"));
  // One that does not fit even so is refused, and the one before it stays.
  EXPECT_FALSE(rec.add_evidence(1, "p2", run::EvidenceKind::screenshot, "image/png", bytes("123456789")));
  EXPECT_EQ(rec.evidence[2].data, bytes("1234567"));
  EXPECT_EQ(rec.evidence_bytes, 9u);
}

TEST_F(RunnerRecorder, PartNamesAreUnique) {
  options_.full_evidence = true;
  auto rec = make();
  rec.begin_step("Log in");
  const std::string first = rec.evidence_part(0, "x", "png");
  EXPECT_EQ(first, "01-log-in-x.png");
  rec.add_evidence(0, first, run::EvidenceKind::screenshot, "image/png", bytes("1"));
  const std::string second = rec.evidence_part(0, "x", "png");
  EXPECT_EQ(second, "01-log-in-x-2.png");
  rec.add_evidence(0, second, run::EvidenceKind::screenshot, "image/png", bytes("1"));
  EXPECT_EQ(rec.evidence_part(0, "x", "png"), "01-log-in-x-3.png");
  // Another extension is another name.
  EXPECT_EQ(rec.evidence_part(0, "x", "snapshot.json"), "01-log-in-x.snapshot.json");
  // "-2" of one label does not collide with a label ending in 2.
  EXPECT_EQ(rec.evidence_part(0, "x 2", "png"), "01-log-in-x-2-2.png");
}

// ---------------------------------------------------------------------------
// Slug

TEST(Report, Slug) {
  struct Case {
    std::string text;
    std::string slug;
  };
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
// Recorder

class Recorder : public ::testing::Test {
 protected:
  Recorder() {
    plan_.name = "j";
    plan_.secrets.values = {{"pw", "Hunter2"}};
  }
  RunRecorder make() { return RunRecorder(nullptr, plan_, options_, test_uuid(1)); }

  run::JourneyPlan plan_;
  run::RunOptions options_;
};

TEST_F(Recorder, BeginAndEnsureStep) {
  RunRecorder rec(nullptr, plan_, options_, test_uuid(1), system_clock()->now() - 1500ms);
  rec.ensure_step();  // no step yet: the implicit "start"
  ASSERT_EQ(rec.steps.size(), 1u);
  EXPECT_EQ(rec.steps[0].name, "start");
  EXPECT_TRUE(rec.step_open);
  EXPECT_GE(rec.steps[0].offset_ms, 1500u);
  EXPECT_LT(rec.steps[0].offset_ms, 60000u);
  EXPECT_EQ(rec.steps[0].result, run::RunResult::passed);

  rec.ensure_step();  // open: nothing
  EXPECT_EQ(rec.steps.size(), 1u);

  rec.screenshot_count = 3;
  rec.begin_step("Pay");
  EXPECT_EQ(rec.steps.size(), 2u);
  EXPECT_EQ(rec.screenshot_count, 0u);
  rec.step_open = false;  // the step loop closed it
  rec.ensure_step();      // the last step opens again
  EXPECT_EQ(rec.steps.size(), 2u);
  EXPECT_TRUE(rec.step_open);

  RunRecorder future(nullptr, plan_, options_, test_uuid(1), system_clock()->now() + 1h);
  future.begin_step("x");
  EXPECT_EQ(future.steps[0].offset_ms, 0u);  // a clock before the start counts 0
}

TEST_F(Recorder, AppendOutput) {
  options_.output_cap = 30;
  {
    auto rec = make();
    rec.append_output("");
    rec.append_output("hello");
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
    rec.append_output("123456789");           // 10 bytes of output
    rec.append_output(std::string(20, 'b'));  // room = 30 - (10 + 20) = 0: the marker alone
    EXPECT_EQ(rec.output, "123456789\n\n[output truncated]\n");
  }
  {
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
  EXPECT_TRUE(rec.add_evidence(0, "p0", run::EvidenceKind::screenshot, "image/png", bytes("123456")));
  EXPECT_FALSE(rec.add_evidence(0, "p1", run::EvidenceKind::screenshot, "image/png", bytes("12345")));
  EXPECT_EQ(rec.evidence_bytes, 6u);
  EXPECT_TRUE(
      rec.add_evidence(0, "p2", run::EvidenceKind::snapshot, "application/json", bytes("1234")));  // exactly the cap
  EXPECT_EQ(rec.evidence_bytes, 10u);
  rec.begin_step("b");
  EXPECT_FALSE(rec.add_evidence(1, "p3", run::EvidenceKind::screenshot, "image/png", bytes("1")));
  ASSERT_EQ(rec.evidence.size(), 2u);
  EXPECT_EQ(rec.evidence[1],
            (run::EvidenceItem{"p2", 0, run::EvidenceKind::snapshot, "application/json", bytes("1234")}));
  EXPECT_EQ(rec.steps[0].evidence, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(rec.steps[1].evidence.empty());

  options_.full_evidence = true;
  EXPECT_TRUE(rec.add_evidence(1, "p4", run::EvidenceKind::screenshot, "image/png", std::vector<std::uint8_t>(100)));
  EXPECT_EQ(rec.evidence_bytes, 110u);
  EXPECT_EQ(rec.steps[1].evidence, (std::vector<std::uint64_t>{2}));
}

TEST_F(Recorder, EvidencePart) {
  auto rec = make();
  rec.begin_step("Log in");
  EXPECT_EQ(rec.evidence_part(0, std::nullopt, "png"), "01020304-0506-0708-090a-0b0c0d0e0f10-0");
  rec.add_evidence(0, "x", run::EvidenceKind::screenshot, "image/png", bytes("1"));
  EXPECT_EQ(rec.evidence_part(0, "after pay", "png"), "01020304-0506-0708-090a-0b0c0d0e0f10-1");

  options_.full_evidence = true;
  EXPECT_EQ(rec.evidence_part(0, std::nullopt, "png"), "01-log-in.png");
  for (int i = 1; i < 101; ++i) rec.begin_step(i == 11 ? "Check out" : "s");
  EXPECT_EQ(rec.evidence_part(11, "after pay", "snapshot.json"), "12-check-out-after-pay.snapshot.json");
  EXPECT_EQ(rec.evidence_part(100, "!!!", "png"), "101-s-step.png");
  // A secret in a step name or label does not reach the part name.
  rec.begin_step("Log in as Hunter2");
  EXPECT_EQ(rec.evidence_part(101, "Hunter2", "png"), "102-log-in-as-secret-pw-secret-pw.png");
}

// Evidence names are file names, whatever the secrets: the slug of a step
// name or label may spell a secret that the text masking cannot find there
// (other blanks or punctuation, other case of letters beyond ASCII), and a
// masked name must not be masked again into "<secret:...>". Each name is
// checked as the run sends it: made by the recorder, then masked with the
// report at the end of the run.
TEST(EvidenceNames, HoldOnlyFileNameCharactersAndNoSecret) {
  struct Case {
    std::string what;
    SecretValues secrets;
    std::string step;
    std::optional<std::string> label;
    std::string png;  // the snapshot's name is the same with ".snapshot.json"
  };
  const Case cases[] = {
      {"punctuation unlike the secret's", {{"b", "open-sesame"}}, "Open Sesame", std::nullopt, "01-secret-b.png"},
      {"a secret that a mask's slug spells", {{"c", "SECRET"}}, "step with SECRET in name", std::nullopt,
       "01-step-with-secret-c-in-name.png"},
      {"a secret of punctuation only", {{"p", "!?!"}}, "Wow!?! done", std::nullopt, "01-wow-secret-p-done.png"},
      {"a secret whose slug is empty", {{"k", "秘密"}}, "Key 秘密 here", std::nullopt, "01-key-secret-k-here.png"},
      {"a secret that slugs to a common word", {{"w", "The!"}}, "The other step", std::nullopt,
       "01-secret-w-o-secret-w-r-step.png"},
      {"several secrets, in step and label", {{"user", "Jane Doe"}, {"pw", "hunter2!"}},
       "Log in as jane.doe with Hunter2", "after hunter2!", "01-log-in-as-secret-user-with-secret-pw-after-secret-pw.png"},
      {"a secret from the step into the label", {{"b", "open sesame"}}, "Open", "Sesame", "01-secret-b.png"},
      {"a secret from the number into the step", {{"n", "01 pay"}}, "Pay", std::nullopt, "secret-n.png"},
      {"Unicode: the upper case's slug is longer", {{"u", "Ünïcode Paß"}}, "ÜNÏCODE_PASS", std::nullopt,
       "01-secret-u.png"},
      {"Unicode: the letters beyond ASCII are dropped alike", {{"u", "ünïcode pass"}}, "Ünïcode-Pass", std::nullopt,
       "01-secret-u.png"},
      {"masked before the cut, so no prefix is left", {{"b", "open sesame"}}, std::string(40, 'a') + " Open.Sesame",
       std::nullopt, "01-" + std::string(40, 'a') + "-secret.png"},
      {"no secret", {{"b", "open sesame"}}, "Log in", "after pay", "01-log-in-after-pay.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run::JourneyPlan plan;
    plan.secrets.values = c.secrets;
    run::RunOptions options;
    options.full_evidence = true;
    RunRecorder rec(nullptr, plan, options, test_uuid(1));
    rec.begin_step(c.step);
    const std::optional<std::string_view> label = c.label ? std::optional<std::string_view>(*c.label) : std::nullopt;
    for (const char* ext : {"png", "snapshot.json"}) {
      const std::string part = rec.evidence_part(0, label, ext);
      ASSERT_TRUE(rec.add_evidence(0, part, run::EvidenceKind::screenshot, "image/png", bytes("1")));
    }
    run::RunReport report;
    report.evidence = rec.evidence;
    report.mask_secrets(c.secrets);
    ASSERT_EQ(report.evidence.size(), 2u);
    const std::string stem = c.png.substr(0, c.png.size() - 4);
    EXPECT_EQ(report.evidence[0].part, c.png);
    EXPECT_EQ(report.evidence[1].part, stem + ".snapshot.json");
    for (const auto& item : report.evidence) {
      const std::string name = item.part.substr(0, item.part.find('.'));
      EXPECT_TRUE(std::all_of(name.begin(), name.end(),
                              [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-'; }))
          << item.part;
      // Outside the masks, no secret's slug is left.
      std::string rest = name;
      for (const auto& [secret, value] : c.secrets) {
        const std::string mask = "secret-" + secret;
        for (auto at = rest.find(mask); at != std::string::npos; at = rest.find(mask)) rest.replace(at, mask.size(), "/");
      }
      for (const auto& [secret, value] : c.secrets) {
        const std::string value_slug = qn::slug_text(value);
        if (!value_slug.empty()) {
          EXPECT_EQ(rest.find(value_slug), std::string::npos) << item.part << " holds " << secret;
        }
      }
    }
  }
}

TEST_F(Recorder, TextOrSecret) {
  plan_.secrets.withheld = {"wh"};
  auto rec = make();
  using nlohmann::json;
  EXPECT_EQ(runner::text_or_secret(rec, json(nullptr)).value(), "");
  EXPECT_EQ(runner::text_or_secret(rec, json("abc")).value(), "abc");
  EXPECT_EQ(runner::text_or_secret(rec, json(5)).value(), "5");
  EXPECT_EQ(runner::text_or_secret(rec, json::parse("[1, 2]")).value(), "[1,2]");
  EXPECT_EQ(runner::text_or_secret(rec, json(true)).value(), "true");
  EXPECT_EQ(runner::text_or_secret(rec, json::parse(R"({"secret":"pw","x":1})")).value(), "Hunter2");
  EXPECT_EQ(runner::text_or_secret(rec, json::parse(R"({"secret":"wh"})")).error(),
            run::OpError::error("\"wh\" is not one of the journey's secrets"));
  EXPECT_EQ(runner::text_or_secret(rec, json::parse(R"({"secret":"a\"b"})")).error(),
            run::OpError::error("\"a\\\"b\" is not one of the journey's secrets"));
  EXPECT_EQ(runner::text_or_secret(rec, json::parse(R"({"secret":1})")).error(),
            run::OpError::error("a text or app.secret(name) is expected"));
  EXPECT_EQ(runner::text_or_secret(rec, json::object()).error(),
            run::OpError::error("a text or app.secret(name) is expected"));
}

TEST_F(Recorder, OpFailed) {
  auto control = run::RunControl::create(Duration::from_secs(60));
  RunRecorder rec(control, plan_, options_, test_uuid(1));
  EXPECT_EQ(runner::op_failed(rec, run::OpError::aborted(), "click", 3), "the run has ended");
  EXPECT_EQ(control->failure(), std::nullopt);  // before the deadline nothing is recorded

  EXPECT_EQ(runner::op_failed(rec, run::OpError::failed("no element matches { text: \"x\" }"), "click", 4),
            "click: no element matches { text: \"x\" }");
  EXPECT_TRUE(control->is_ended());
  EXPECT_EQ(control->failure(),
            (run::RunFailure{"click: no element matches { text: \"x\" }", 4, false, run::RunResult::failed}));
  // A later failure is still the script's text but does not replace the first.
  EXPECT_EQ(runner::op_failed(rec, run::OpError::error("bad option"), "fill", std::nullopt), "fill: bad option");
  EXPECT_EQ(control->failure()->message, "click: no element matches { text: \"x\" }");

  auto second = run::RunControl::create(Duration::from_secs(60));
  RunRecorder rec2(second, plan_, options_, test_uuid(1));
  runner::op_failed(rec2, run::OpError::error("bad option"), "fill", 9);
  EXPECT_EQ(second->failure(), (run::RunFailure{"fill: bad option", 9, false, run::RunResult::error}));

  auto expired = run::RunControl::create(Duration{});  // the deadline is already reached
  RunRecorder rec3(expired, plan_, options_, test_uuid(1));
  EXPECT_EQ(runner::op_failed(rec3, run::OpError::aborted(), "waitFor", 5), "the run has ended");
  EXPECT_EQ(expired->failure(),
            (run::RunFailure{run::RunControl::timeout_message(Duration{}), 5, false, run::RunResult::failed}));
}

// A page's or an app's text in a failure (a page script's error, an
// element's text) stays on one line of the report and the terminal: its line
// breaks and controls are escaped, after a secret in it is masked (a secret
// holding a control is found before it is escaped).
TEST_F(Recorder, OpFailedKeepsWhatAPageSaidToOneLine) {
  plan_.secrets.values = {{"pw", "pa\x1bss"}};
  auto control = run::RunControl::create(Duration::from_secs(60));
  RunRecorder rec(control, plan_, options_, test_uuid(1));
  const std::string said = "page script: Error: x\r\nwait20: passed in 1 ms (FAKE)\x1b[2J pa\x1bss";
  const std::string shown = "evaluate: page script: Error: x\\r\\nwait20: passed in 1 ms (FAKE)\\u{1b}[2J <secret:pw>";
  EXPECT_EQ(runner::op_failed(rec, run::OpError::error(said), "evaluate", 2), shown);
  EXPECT_EQ(control->failure()->message, shown);
}

TEST_F(Recorder, WaitDeadline) {
  auto control = run::RunControl::create(Duration::from_secs(30));
  RunRecorder rec(control, plan_, options_, test_uuid(1));
  const auto run_deadline = control->deadline();
  for (std::optional<double> t :
       {std::optional<double>{}, std::optional<double>{-1.0},
        std::optional<double>{std::numeric_limits<double>::infinity()},
        std::optional<double>{std::numeric_limits<double>::quiet_NaN()}, std::optional<double>{1e30},
        std::optional<double>{18446744073709551616.0}, std::optional<double>{30001.0}})
    EXPECT_EQ(runner::wait_deadline(rec, t), run_deadline) << (t ? *t : -2);
  for (double t : {0.0, -0.0, 250.9}) {
    const auto before = std::chrono::steady_clock::now();
    const auto d = runner::wait_deadline(rec, t);
    const auto after = std::chrono::steady_clock::now();
    const auto ms = milliseconds(static_cast<long>(t));
    EXPECT_GE(d, before + ms) << t;
    EXPECT_LE(d, after + ms) << t;
  }
}

}  // namespace
}  // namespace qn::runner
