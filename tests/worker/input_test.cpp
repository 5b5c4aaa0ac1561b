// Key chords, typing, clicks and drags, as the model desktop records them.
#include <gtest/gtest.h>

#include "worker/input.hpp"
#include "worker/model_support.hpp"

namespace qn::worker {
namespace {

using testing::Json;
using testing::ModelWorker;

// The chord's events as text: "+17 +16 +65 -65 -16 -17" (down/up and code,
// "e" after an extended key), characters as "c97".
std::string events_text(ModelWorker& m) {
  std::string out;
  for (const auto& e : m.all_events()) {
    std::string part;
    if (e["event"] == "key_down") part = "+" + std::to_string(e["code"].get<int>());
    if (e["event"] == "key_up") part = "-" + std::to_string(e["code"].get<int>());
    if (!part.empty() && e["extended"] == true) part += "e";
    if (e["event"] == "char_down") part = "c" + std::to_string(e["unit"].get<int>());
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

TEST(Input, KeyChords) {
  struct Case {
    std::string key;
    std::string events;   // or
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"+", "c43", ""},
      {"a", "c97", ""},
      {"A", "c65", ""},
      {"Control+a", "+17 +65 -65 -17", ""},
      {"Control+A", "+17 +16 +65 -65 -16 -17", ""},
      {"Shift+A", "+16 +65 -65 -16", ""},
      {" Control + Shift + Tab ", "+17 +16 +9 -9 -16 -17", ""},
      {"F5", "+116 -116", ""},
      {"f05", "+116 -116", ""},
      {"F24", "+135 -135", ""},
      {"ArrowLeft", "+37e -37e", ""},
      {"win+d", "+91e +68 -68 -91e", ""},
      {"Enter", "+13 -13", ""},
      {"Control++", "", "unknown modifier  in Control++"},
      {"Super+a", "", "unknown modifier Super in Super+a"},
      {"F25", "", "unknown key F25"},
      {"F0", "", "unknown key F0"},
      {"", "", "unknown key "},
      {"   ", "", "unknown key "},
      {"Control+ab", "", "unknown key ab"},
      {"Control+\xE2\x82\xAC", "", "unknown key \xE2\x82\xAC"},  // no key of the layout gives €
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ModelWorker m(Json::object());
    auto r = input::press(m.worker(), c.key);
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(events_text(m), c.events);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Failure::error(c.failure));
      EXPECT_EQ(events_text(m), "");
    }
    EXPECT_TRUE(m.model().keys_down().empty());
  }
}

TEST(Input, TypingInBatches) {
  ModelWorker m(Json::object());
  ASSERT_TRUE(input::type_text(m.worker(), std::string(40, 'x')));
  EXPECT_EQ(m.events("char_down").size(), 40u);
  EXPECT_EQ(m.elapsed_ms(), 10);  // two batches (64 and 16 events), 5 ms after each

  ModelWorker lines(Json::object());
  ASSERT_TRUE(input::type_text(lines.worker(), "a\r\nb\tc\xF0\x9F\x98\x80"));
  EXPECT_EQ(events_text(lines), "c97 +13 -13 c98 c9 c99 c55357 c56832");
  ModelWorker empty(Json::object());
  ASSERT_TRUE(input::type_text(empty.worker(), ""));
  EXPECT_TRUE(empty.all_events().empty());
  EXPECT_EQ(empty.elapsed_ms(), 0);
}

TEST(Input, ClicksAndDrags) {
  ModelWorker m(Json{{"double_click_ms", 800}});
  ASSERT_TRUE(input::click(m.worker(), 5, 6, 2));
  EXPECT_EQ(m.events("mouse_down").size(), 2u);
  EXPECT_EQ(m.elapsed_ms(), 125);  // min(800, 500) / 4 between the clicks

  ModelWorker d(Json::object());
  ASSERT_TRUE(input::drag(d.worker(), 0, 0, -3, 7));
  auto moves = d.events("move");
  ASSERT_EQ(moves.size(), 21u);
  EXPECT_EQ(moves[1]["x"], 0);  // -3 * 1 / 20 truncates to 0
  EXPECT_EQ(moves[1]["y"], 0);
  EXPECT_EQ(moves[10]["x"], -1);
  EXPECT_EQ(moves[10]["y"], 3);
  EXPECT_EQ(moves[20]["x"], -3);
  EXPECT_EQ(moves[20]["y"], 7);
  EXPECT_EQ(d.events("mouse_up").size(), 1u);
  EXPECT_EQ(d.elapsed_ms(), 300);

  ModelWorker locked(Json{{"cursor_fails", true}});
  EXPECT_EQ(input::click(locked.worker(), 1, 1, 1).error(), Failure::error("Access is denied."));
  EXPECT_TRUE(locked.events("mouse_down").empty());
}

TEST(Input, AChordCutShortReleasesWhatWentDown) {
  // two of the six events go through: Ctrl and Shift are down
  ModelWorker m(Json{{"block_input_after", 2}});
  auto r = input::press(m.worker(), "Control+A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::error("input was blocked (2 of 6 events sent): Access is denied."));
  EXPECT_TRUE(m.model().keys_down().empty());
  EXPECT_EQ(events_text(m), "+17 +16 -16 -17");

  ModelWorker typing(Json{{"block_input_after", 3}});
  r = input::type_text(typing.worker(), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::error("input was blocked (3 of 6 events sent): Access is denied."));
  EXPECT_EQ(typing.events("char_up").size(), 2u);  // "a" up and the release of "b"
}

}  // namespace
}  // namespace qn::worker
