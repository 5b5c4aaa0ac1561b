// The recorder's bounds and the masking that keeps secret values out of
// everything a run writes: output cut after masking, placeholders never
// searched again, JSON values masked before they are escaped, unique part
// names, and hard bounds on evidence with full evidence.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "script/report.hpp"
#include "script/run_control.hpp"

namespace qn {
namespace {

using nlohmann::json;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class RunnerRecorder : public ::testing::Test {
 protected:
  RunRecorder make() { return RunRecorder(nullptr, plan_, options_, UuidBytes{}); }
  JourneyPlan plan_;
  RunOptions options_;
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
  options_.evidence_cap = 4;       // lifted by full evidence
  options_.full_evidence_cap = 10;  // still holds
  auto rec = make();
  rec.begin_step("a");
  EXPECT_TRUE(rec.add_evidence(0, "p0", EvidenceKind::screenshot, "image/png", bytes("1234567")));
  EXPECT_TRUE(rec.add_evidence(0, "p1", EvidenceKind::screenshot, "image/png", bytes("123")));  // exactly 10
  EXPECT_FALSE(rec.add_evidence(0, "p2", EvidenceKind::screenshot, "image/png", bytes("1")));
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
  EXPECT_TRUE(rec.add_evidence(0, "s0", EvidenceKind::snapshot, "application/json", bytes("12")));
  EXPECT_TRUE(rec.add_evidence(0, "p0", EvidenceKind::screenshot, "image/png", bytes("12345678")));
  rec.begin_step("b");
  EXPECT_TRUE(rec.add_evidence(1, "p1", EvidenceKind::screenshot, "image/png", bytes("1234567")));
  EXPECT_EQ(rec.evidence_bytes, 9u);
  ASSERT_EQ(rec.evidence.size(), 3u);
  EXPECT_TRUE(rec.evidence[1].data.empty()) << "the earlier screenshot gave its bytes back";
  EXPECT_EQ(rec.evidence[0].data, bytes("12"));
  // One that does not fit even so is refused, and the one before it stays.
  EXPECT_FALSE(rec.add_evidence(1, "p2", EvidenceKind::screenshot, "image/png", bytes("123456789")));
  EXPECT_EQ(rec.evidence[2].data, bytes("1234567"));
  EXPECT_EQ(rec.evidence_bytes, 9u);
}

TEST_F(RunnerRecorder, PartNamesAreUnique) {
  options_.full_evidence = true;
  auto rec = make();
  rec.begin_step("Log in");
  const std::string first = rec.evidence_part(0, "x", "png");
  EXPECT_EQ(first, "01-log-in-x.png");
  rec.add_evidence(0, first, EvidenceKind::screenshot, "image/png", bytes("1"));
  const std::string second = rec.evidence_part(0, "x", "png");
  EXPECT_EQ(second, "01-log-in-x-2.png");
  rec.add_evidence(0, second, EvidenceKind::screenshot, "image/png", bytes("1"));
  EXPECT_EQ(rec.evidence_part(0, "x", "png"), "01-log-in-x-3.png");
  // Another extension is another name.
  EXPECT_EQ(rec.evidence_part(0, "x", "snapshot.json"), "01-log-in-x.snapshot.json");
  // "-2" of one label does not collide with a label ending in 2.
  EXPECT_EQ(rec.evidence_part(0, "x 2", "png"), "01-log-in-x-2-2.png");
}

}  // namespace
}  // namespace qn
