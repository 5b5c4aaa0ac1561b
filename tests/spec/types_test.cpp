/*
 * Pins down the texts and values that spec documents are built from. The kind tests go both ways,
 * from enumerator to text with as_str and back with the parsers, and then check the exact error
 * message for texts that match no kind. The name test runs one table of names through
 * is_valid_name, whose rules depend on the kind. The last test checks how SpecTable orders and
 * replaces its entries and how SpecValue tells number types apart.
 */
#include "spec/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qn::spec {
namespace {

TEST(SpecKinds, TextsRoundTrip) {
  // Same order as kAllSpecKinds: the loop pairs the two by index and takes its bound from
  // kAllSpecKinds, so a new kind needs its text here at the same place.
  const char* spec_texts[] = {"Layer",         "Bundle",         "Route",    "Secret",   "Journey",
                              "RolloutPolicy", "ApprovalPolicy", "Settings", "Placement"};
  for (std::size_t i = 0; i < std::size(kAllSpecKinds); ++i) {
    EXPECT_EQ(as_str(kAllSpecKinds[i]), spec_texts[i]);
    auto k = types::parse_spec_kind(spec_texts[i]);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, kAllSpecKinds[i]);
    // The enumerator's number is its place in the list, from 0 for Layer to 8 for Placement; agent
    // kinds are not held to this.
    EXPECT_EQ(static_cast<int>(*k), static_cast<int>(i));
  }
  const char* agent_texts[] = {"telegraf", "elastic-agent", "quarnel-agent", "vector"};
  for (std::size_t i = 0; i < std::size(kAllAgentKinds); ++i) {
    EXPECT_EQ(as_str(kAllAgentKinds[i]), agent_texts[i]);
    auto k = types::parse_agent_kind(agent_texts[i]);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, kAllAgentKinds[i]);
  }
}

// An unknown kind is told with every kind a document may have, and with
// the one it most likely meant: the same but for case, else one within two
// edits.
TEST(SpecKinds, ExactTextsOnlyAndTheNearestIsNamed) {
  // The message has an order of its own, Journey first, unlike spec_texts above.
  const std::string kinds =
      ": a document's kind is one of Journey, Secret, RolloutPolicy, ApprovalPolicy, Placement, Settings, Layer, "
      "Bundle, Route";
  struct Case {
    std::string text;
    std::string quoted;  // as the message shows it
    // "bundel" is at the limit, two changed letters once case is set aside; "Widget" is four from
    // "Secret", so none is named.
    std::string nearest;  // "" : none named
  } cases[] = {
      {"journey", "\"journey\"", "Journey"},
      {"JOURNEY", "\"JOURNEY\"", "Journey"},
      {"Journey ", "\"Journey \"", "Journey"},
      {" Journey", "\" Journey\"", "Journey"},
      {"Jorney", "\"Jorney\"", "Journey"},
      {"Journeys", "\"Journeys\"", "Journey"},
      {"secret", "\"secret\"", "Secret"},
      {"Secrets", "\"Secrets\"", "Secret"},
      {"rolloutpolicy", "\"rolloutpolicy\"", "RolloutPolicy"},
      {"Placment", "\"Placment\"", "Placement"},
      {"setting", "\"setting\"", "Settings"},
      {"bundel", "\"bundel\"", "Bundle"},
      {"Policy", "\"Policy\"", ""},
      {"Widget", "\"Widget\"", ""},
      {"", "\"\"", ""},
      {"Journey\n", "\"Journey\\n\"", "Journey"},
      {std::string(100, 'J'), "\"" + std::string(100, 'J') + "\"", ""},
  };
  for (const auto& c : cases) {
    auto k = types::parse_spec_kind(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().message,
              "unknown kind " + c.quoted + kinds + (c.nearest.empty() ? "" : "; did you mean \"" + c.nearest + "\"?"))
        << c.text;
  }
  // Agent kinds get neither list nor suggestion, even when one blank off.
  for (const char* t : {"Telegraf", "vector ", "elastic_agent"}) {
    auto k = types::parse_agent_kind(t);
    ASSERT_FALSE(k) << t;
    EXPECT_EQ(k.error().message, std::string("unknown AgentKind \"") + t + "\"");
  }
}

TEST(ObjectNames, Rules) {
  // 1 + 251 + 1 = 253 characters, the longest name a Journey may have; one more letter is refused,
  // while a Secret of 500 passes.
  const std::string l253 = "a" + std::string(251, 'b') + "c";
  struct Case {
    SpecKind kind;
    std::string name;
    bool ok;
  } cases[] = {
      {SpecKind::Journey, "a", true},           {SpecKind::Journey, "a..b", true},
      {SpecKind::Journey, "web-login.v2", true}, {SpecKind::Journey, l253, true},
      {SpecKind::Journey, l253 + "d", false},   {SpecKind::Journey, "-a", false},
      {SpecKind::Journey, "a-", false},         {SpecKind::Journey, "A", false},
      {SpecKind::Journey, "", false},           {SpecKind::Journey, "a_b", false},
      {SpecKind::Layer, ".a", false},           {SpecKind::Secret, "API_KEY", true},
      {SpecKind::Secret, "api-key", false},     {SpecKind::Secret, std::string(500, 'x'), true},
      {SpecKind::Secret, "_", true},            {SpecKind::Secret, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(types::is_valid_name(c.kind, c.name), c.ok) << c.name;
}

TEST(SpecTable, KeepsByteOrderAndOneEntryPerKey) {
  SpecTable t;
  t.set("b", SpecValue(true));
  t.set("B", SpecValue(false));
  // Bytes above 0x7F must sort after ASCII; compared as signed chars, 0xC3 would be negative and
  // come first.
  t.set("\xC3\xA9", SpecValue("e"));
  t.set("a", SpecValue::signed_int(-1));
  // A second set of "b" replaces true with 2 and adds no entry.
  t.set("b", SpecValue::unsigned_int(2));
  std::vector<std::string> keys;
  for (const auto& e : t) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(*t.find("b"), SpecValue::unsigned_int(2));
  EXPECT_EQ(t.find("c"), nullptr);
  EXPECT_TRUE(SpecValue::signed_int(-1).as_number()->as_signed());
  EXPECT_TRUE(SpecValue::signed_int(0).as_number()->as_unsigned()) << "0 and above are unsigned";
  // Equality looks at the number's type too, not just its value.
  EXPECT_NE(SpecValue::float_number(1.0), SpecValue::unsigned_int(1));
}

}  // namespace
}  // namespace qn::spec
