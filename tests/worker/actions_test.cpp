// Clicking and filling stored elements: the ways through the element's own
// actions, the fallbacks to real input, and the failures.
#include <gtest/gtest.h>

#include "worker/app.hpp"
#include "worker/apps.hpp"
#include "worker/elements.hpp"
#include "worker/model_support.hpp"

namespace qn::worker {
namespace {

using testing::app_fixture;
using testing::Json;
using testing::ModelWorker;

// One window of controls for all the tests below, each entry set up to push a click or a fill down
// a different path. Some depend on each other: invoking "go" removes "gone", so a test that needs
// "gone" must look it up first. "flat" has zero width and so no area to click, while "far" starts
// off screen but can be scrolled into view.
const Json kControls = Json::array({
    {{"role", "checkbox"}, {"name", "Wrap"}, {"automationId", "wrap"}, {"toggle", "off"}, {"rect", {110, 110, 60, 20}}},
    {{"role", "checkbox"}, {"name", "Stubborn"}, {"automationId", "stubborn"}, {"toggle", "off"}, {"ignores_toggle", true}, {"rect", {180, 110, 60, 20}}},
    {{"role", "checkbox"}, {"name", "Blind"}, {"automationId", "blind"}, {"toggle", "off"}, {"toggle_unreadable_after", true}, {"ignores_toggle", true}, {"rect", {250, 110, 60, 20}}},
    {{"role", "button"}, {"name", "Go"}, {"automationId", "go"}, {"rect", {110, 140, 60, 20}}, {"on_invoke", {{{"remove", "gone"}}}}},
    {{"role", "menuitem"}, {"name", "File"}, {"automationId", "file"}, {"rect", {180, 140, 60, 20}}},
    {{"role", "menuitem"}, {"name", "Hidden item"}, {"automationId", "hiddenitem"}, {"offscreen", true}, {"rect", {180, 140, 60, 20}}},
    {{"role", "treeitem"}, {"name", "Node"}, {"automationId", "node"}, {"expand", "expanded"}, {"invoke", false}, {"rect", {250, 140, 60, 20}}},
    {{"role", "listitem"}, {"name", "Pick"}, {"automationId", "pick"}, {"selected", false}, {"invoke", false}, {"rect", {320, 140, 60, 20}}},
    {{"role", "edit"}, {"name", "Amount"}, {"automationId", "amount"}, {"value", "old"}, {"rect", {110, 170, 200, 20}}},
    {{"role", "edit"}, {"name", "Locked"}, {"automationId", "locked"}, {"value", "fixed"}, {"readonly", true}, {"focusable", true}, {"rect", {110, 200, 200, 20}}},
    {{"role", "text"}, {"name", "Label"}, {"automationId", "label"}, {"rect", {110, 230, 200, 20}}},
    {{"role", "custom"}, {"name", "Canvas"}, {"automationId", "canvas"}, {"focusable", true}, {"rect", {110, 260, 200, 20}}},
    {{"role", "button"}, {"name", "Gone"}, {"automationId", "gone"}, {"rect", {320, 170, 60, 20}}},
    {{"role", "listitem"}, {"name", "Far"}, {"automationId", "far"}, {"offscreen", true}, {"scroll_into_view", true}, {"invoke", false}, {"rect", {110, 350, 60, 20}}},
    {{"role", "listitem"}, {"name", "Flat"}, {"automationId", "flat"}, {"invoke", false}, {"rect", {110, 380, 0, 20}}},
});

struct Actions : ::testing::Test {
  ModelWorker m{app_fixture(kControls, {{"foreground", false}})};
  // Elements are searched for in the windows of the started app, so it has to be up before a test
  // body runs. A failed ASSERT here keeps the body from running at all.
  void SetUp() override {
    auto entry = apps::find_app(m.worker(), "pay");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(app::start_app(m.worker(), *entry));
  }
  // Searches anew on every call and returns the id under which the worker stored the element. The
  // result has two layers: the search itself can fail, or it can succeed and find nothing. Both
  // record a test failure and give 0, so the call can stand inside another expression.
  std::uint32_t id(const std::string& aid) {
    qn::desktop::Query q;
    q.automation_id = aid;
    auto r = elements::find(m.worker(), app::target_windows(m.worker(), std::nullopt), q);
    EXPECT_TRUE(r && *r) << aid;
    return r && *r ? (*r)->id : 0;
  }
  // The event log grows over the whole test, so callers compare the count before and after a click
  // instead of expecting an absolute number.
  std::size_t clicks() { return m.events("mouse_up").size(); }
};

TEST_F(Actions, ClickTakesTheFirstWayThatWorks) {
  // The returned method name alone would not show that anything happened, so `after` looks at the
  // model for the effect where there is one to see.
  struct Case {
    std::string aid;
    std::uint32_t count;
    std::string method;
    bool physical;
    std::function<void(qn::testing::ModelDesktop&)> after;
  };
  // The cases run in order against one app, so each finds the state the earlier ones left. The two
  // "go" rows differ only in the count: a single click may use invoke, a double click has to be
  // two real ones. A menu item on screen is clicked for real, and the one off screen is invoked.
  const std::vector<Case> cases = {
      {"wrap", 1, "toggle", false, [](auto& d) { EXPECT_EQ(d.element_props("wrap")->toggle, backend::ToggleState::on); }},
      // the app ignores the toggle action: a real click after 500 ms flips it
      {"stubborn", 1, "physical", true, [](auto& d) { EXPECT_EQ(d.element_props("stubborn")->toggle, backend::ToggleState::on); }},
      // a state that cannot be read after the toggle proves nothing
      {"blind", 1, "physical", true, [](auto&) {}},
      {"go", 1, "invoke", false, [](auto& d) { EXPECT_FALSE(d.element_exists("gone")); }},
      {"go", 2, "physical", true, [](auto&) {}},
      {"file", 1, "physical", true, [](auto&) {}},
      {"hiddenitem", 1, "invoke", false, [](auto&) {}},
      {"node", 1, "expand", false, [](auto& d) { EXPECT_EQ(d.element_props("node")->expand, backend::ExpandState::collapsed); }},
      {"pick", 1, "select", false, [](auto& d) { EXPECT_EQ(d.element_props("pick")->selected, true); }},
      {"far", 1, "physical", true, [](auto& d) { EXPECT_EQ(d.element_props("far")->offscreen, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aid + " x" + std::to_string(c.count));
    const auto element = id(c.aid);
    // Taken after the element lookup, so that the differences cover the click alone.
    const auto before = clicks();
    const long t0 = m.elapsed_ms();
    auto r = elements::click(m.worker(), element, c.count);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.method);
    EXPECT_EQ(clicks() - before, c.physical ? c.count : 0u);
    // Both ignore the toggle action, so the click must first give the toggle its 500 ms to show an
    // effect before it falls back to the mouse.
    if (c.aid == "stubborn" || c.aid == "blind") {
      EXPECT_GE(m.elapsed_ms() - t0, 500);
    }
    c.after(m.model());
  }
}

// Failure::fail is for a stored element that cannot be clicked as it is now, Failure::error for an
// id the worker never handed out.
TEST_F(Actions, ClickFailures) {
  const auto flat = id("flat");
  auto r = elements::click(m.worker(), flat, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::fail("the element has no area on screen (hidden or scrolled away)"));
  r = elements::click(m.worker(), 999, 1);
  EXPECT_EQ(r.error(), Failure::error("unknown element; find it again"));
  // The id is fetched while the element still exists, since a later search would not find it. The
  // entry outlives the element, which is why the answer is "no longer there" and not "unknown
  // element".
  const auto gone = id("gone");
  ASSERT_TRUE(elements::click(m.worker(), id("go"), 1));  // removes "gone"
  r = elements::click(m.worker(), gone, 2);
  EXPECT_EQ(r.error(), Failure::fail("the element is no longer there"));
  auto rect = elements::element_rect(m.worker(), gone);
  EXPECT_EQ(rect.error(), Failure::fail("the element is no longer there"));
}

TEST_F(Actions, FillThroughTheValueOrTheKeyboard) {
  auto r = elements::fill(m.worker(), id("amount"), "42");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "value");
  EXPECT_EQ(m.model().element_props("amount")->value, "42");

  // a read-only box takes no text: the fill fails instead of typing and
  // reporting success
  const auto typed_before = m.events("char_down").size();
  // "locked" can take the focus, so the keyboard way would be open to it. The read-only check has
  // to come before that fallback, and the unchanged char_down count shows that it does.
  r = elements::fill(m.worker(), id("locked"), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::fail("the element is read-only"));
  EXPECT_EQ(m.events("char_down").size(), typed_before);
  EXPECT_EQ(m.model().element_props("locked")->value, "fixed");

  // A label has neither a value nor the focus, so both ways of filling are closed.
  r = elements::fill(m.worker(), id("label"), "x");
  EXPECT_EQ(r.error(), Failure::error("the element is not editable"));

  // no value at all but focusable: select all, then type (or Delete to clear)
  r = elements::fill(m.worker(), id("canvas"), "ab");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "keyboard");
  r = elements::fill(m.worker(), id("canvas"), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "keyboard");
  // This gathers the keys of the whole test, so the count of 7 also proves that the earlier fills
  // pressed none.
  std::vector<Json> keys;
  for (const auto& e : m.all_events()) {
    if (e["event"] == "key_down" || e["event"] == "char_down") keys.push_back(e);
  }
  ASSERT_EQ(keys.size(), 7u);  // Ctrl A a b, then Ctrl A Delete
  EXPECT_EQ(keys[0]["code"], 0x11);
  EXPECT_EQ(keys[1]["code"], 0x41);
  // Typed text arrives as char_down with a character unit, whereas the shortcut keys arrive as
  // key_down with a virtual-key code.
  EXPECT_EQ(keys[2]["unit"], 'a');
  EXPECT_EQ(keys[3]["unit"], 'b');
  EXPECT_EQ(keys[6]["code"], 0x2E);
  EXPECT_EQ(keys[6]["extended"], true);
  // A Ctrl left down would turn the next typed letters into shortcuts.
  EXPECT_TRUE(m.model().keys_down().empty());
}

TEST_F(Actions, OcrEntriesAreClickedPhysicallyAndCannotBeFilled) {
  auto win = app::app_window(m.worker());
  ASSERT_TRUE(win);
  // An OCR entry is made from a text and a rectangle instead of a search in the element tree, yet
  // it gets an id that click accepts like any other.
  const auto e = elements::store_ocr(m.worker(), "Total", Rect{120, 120, 40, 10}, *win);
  EXPECT_TRUE(e.visible);
  EXPECT_EQ(e.role, "text");
  auto r = elements::click(m.worker(), e.id, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "physical");
  auto moves = m.events("move");
  ASSERT_FALSE(moves.empty());
  // The click lands in the middle of the rectangle: 120 + 40 / 2 = 140 and 120 + 10 / 2 = 125.
  EXPECT_EQ(moves.back()["x"], 140);
  EXPECT_EQ(moves.back()["y"], 125);
  EXPECT_EQ(elements::fill(m.worker(), e.id, "x").error(),
            Failure::error("text found by OCR cannot be filled; select the field itself"));
}

}  // namespace
}  // namespace qn::worker
