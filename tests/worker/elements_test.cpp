// Element records, the element table, search and the UI tree
// snapshot, against the model desktop.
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

// Checks how raw accessibility properties become element records, how the table hands out ids, how
// a search settles on one element and which nodes a snapshot keeps. The record, name and table
// tests call the code directly with values built by hand. The search and snapshot tests describe a
// desktop in JSON, build a ModelWorker from it, and nearly always start the app "pay" first,
// because the windows searched or drawn come from app::target_windows. Each test builds its own
// objects, so ids and windows do not leak between tests, though the cases of the big search test
// share one table.
TEST(ElementRecord, ReadsPropertiesByTheRules) {
  // A readable, visible edit control. Each case changes a copy of it in at most one property, so a
  // failing check points at the rule for that property.
  backend::ElementProps base;
  base.role = "edit";
  base.name = "  Amount \t";
  base.bounds = backend::Box{1, 2, 30, 40};
  base.offscreen = false;
  base.has_value = true;
  base.value = "12";
  struct Case {
    const char* what;
    std::function<void(backend::ElementProps&)> change;
    std::function<void(const elements::ElementInfo&)> check;
  };
  const std::vector<Case> cases = {
      {"trimmed name, value, visible", [](auto&) {},
       [](const auto& i) {
         EXPECT_EQ(i.name, "Amount");
         EXPECT_EQ(i.value, "12");
         EXPECT_TRUE(i.visible);
         EXPECT_EQ(i.role, "edit");
         EXPECT_TRUE(i.enabled);
         EXPECT_FALSE(i.focused);
       }},
      {"password has no value", [](auto& p) { p.password = true; }, [](const auto& i) { EXPECT_EQ(i.value, std::nullopt); }},
      {"empty value is absent", [](auto& p) { p.value = ""; }, [](const auto& i) { EXPECT_EQ(i.value, std::nullopt); }},
      {"800 characters cut to 500 characters",
       [](auto& p) {
         // 800 characters make 1600 bytes. The cut must count characters: cutting at 500 bytes
         // would leave only 250 of them.
         std::string v;
         for (int k = 0; k < 800; ++k) v += "\xC3\xA9";  // é, two bytes each
         p.value = v;
       },
       [](const auto& i) {
         // Leaves only this lambda when the value is absent, which keeps the next line from
         // dereferencing an empty optional.
         ASSERT_TRUE(i.value);
         // size() counts bytes: 500 characters of two bytes each.
         EXPECT_EQ(i.value->size(), 1000u);
       }},
      {"zero width is not visible", [](auto& p) { p.bounds = backend::Box{1, 2, 0, 40}; }, [](const auto& i) { EXPECT_FALSE(i.visible); }},
      {"offscreen is not visible", [](auto& p) { p.offscreen = true; }, [](const auto& i) { EXPECT_FALSE(i.visible); }},
      {"unreadable offscreen is not visible", [](auto& p) { p.offscreen.reset(); }, [](const auto& i) { EXPECT_FALSE(i.visible); }},
      {"unknown role", [](auto& p) { p.role = "gizmo"; }, [](const auto& i) { EXPECT_EQ(i.role, "unknown"); }},
      {"unreadable role", [](auto& p) { p.role.reset(); }, [](const auto& i) { EXPECT_EQ(i.role, "unknown"); }},
      {"mixed toggle", [](auto& p) { p.toggle = backend::ToggleState::mixed; }, [](const auto& i) { EXPECT_EQ(i.checked, "mixed"); }},
      {"no toggle", [](auto&) {}, [](const auto& i) { EXPECT_EQ(i.checked, std::nullopt); }},
      {"leaf has no expanded", [](auto& p) { p.expand = backend::ExpandState::leaf; }, [](const auto& i) { EXPECT_EQ(i.expanded, std::nullopt); }},
      {"partial counts as expanded", [](auto& p) { p.expand = backend::ExpandState::partial; }, [](const auto& i) { EXPECT_EQ(i.expanded, true); }},
      {"unreadable enabled counts as enabled", [](auto& p) { p.enabled.reset(); }, [](const auto& i) { EXPECT_TRUE(i.enabled); }},
      {"unreadable bounds are zero", [](auto& p) { p.bounds.reset(); },
       [](const auto& i) {
         // The parentheses keep the commas inside the braces from being read as separators of
         // macro arguments.
         EXPECT_EQ(i.bounds, (Rect{0, 0, 0, 0}));
         EXPECT_FALSE(i.visible);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend::ElementProps p = base;
    c.change(p);
    c.check(elements::element_record(p));
  }
}

TEST(ElementRecord, NameFromChildrenGoesDepthFirstToDepthThree) {
  // Builds one node of a name tree. nullopt stands for a node without a name, as opposed to a
  // blank one; both are passed over.
  auto leaf = [](std::optional<std::string> n, std::vector<backend::NameTree> kids = {}) {
    backend::NameTree t;
    t.name = std::move(n);
    t.children = std::move(kids);
    return t;
  };
  EXPECT_EQ(elements::child_name(leaf("", {leaf(" OK ")}), 0), "OK");
  // "Deep" sits three levels down in the first branch and "Later" only one level down in the
  // second. The first branch is searched to its end before the second, so nearness to the root
  // does not decide.
  EXPECT_EQ(elements::child_name(leaf("", {leaf(" ", {leaf(std::nullopt), leaf("", {leaf("Deep")})}), leaf("Later")}), 0), "Deep");
  // a name five levels down is past the limit
  EXPECT_EQ(elements::child_name(leaf("", {leaf("", {leaf("", {leaf("", {leaf("", {leaf("Too deep")})})})})}), 0), std::nullopt);
  // Names of nothing but white space give no name at all, not an empty string.
  EXPECT_EQ(elements::child_name(leaf("", {leaf(" "), leaf("\t")}), 0), std::nullopt);
}

TEST(ElementTable, IdsStartAtOneNeverZeroAndAFullTableIsEmptied) {
  ElementTable t;
  const auto first = t.store(StoredElement{});
  EXPECT_EQ(first, 1u);
  // Starts at 1 because one element is already stored, so the loop ends with exactly kCapacity
  // elements and nothing emptied yet.
  for (std::size_t i = 1; i < ElementTable::kCapacity; ++i) t.store(StoredElement{});
  // Full: every id stored so far is there.
  for (std::uint32_t id = 1; id <= ElementTable::kCapacity; ++id) EXPECT_NE(t.get(id), nullptr) << id;
  // The store that finds the table full empties it first, then keeps its own element.
  const auto next = t.store(StoredElement{});
  // Going on instead of restarting at 1 means an id handed out before the emptying finds nothing,
  // rather than a different element.
  EXPECT_EQ(next, ElementTable::kCapacity + 1);  // the sequence goes on
  // Emptied: only the new one is left.
  for (std::uint32_t id = 1; id <= ElementTable::kCapacity; ++id) EXPECT_EQ(t.get(id), nullptr) << id;
  EXPECT_NE(t.get(next), nullptr);
  // The constructor argument is the first id to give out. After the largest 32-bit value the
  // sequence wraps to 1, passing over 0.
  ElementTable late(UINT32_MAX);
  EXPECT_EQ(late.store(StoredElement{}), UINT32_MAX);
  EXPECT_EQ(late.store(StoredElement{}), 1u);
  // Even a start of 0 is moved on to 1.
  EXPECT_EQ(ElementTable(0).store(StoredElement{}), 1u);
}

// A started app whose window holds the given controls.
struct Started {
  ModelWorker m;
  explicit Started(const Json& children, const Json& extra = Json::object()) : m(app_fixture(children, extra)) {
    // EXPECT, since the ASSERT macros contain a return that a constructor does not accept.
    auto entry = apps::find_app(m.worker(), "pay");
    EXPECT_TRUE(entry) << entry.error().message;
    auto win = app::start_app(m.worker(), *entry);
    EXPECT_TRUE(win) << win.error().message;
  }
  // Two layers of result: a Failure when the query itself is bad, such as an unknown role, and an
  // empty optional when the query is fine but nothing matches.
  Result<std::optional<qn::desktop::Element>, Failure> find(const qn::desktop::Query& q) {
    return elements::find(m.worker(), app::target_windows(m.worker(), q.window), q);
  }
};

// Lets a case set just the fields it needs inside a table initialiser; the fields left alone do
// not restrict the search.
qn::desktop::Query query(std::function<void(qn::desktop::Query&)> f) {
  qn::desktop::Query q;
  f(q);
  return q;
}

TEST(ElementSearch, RolesNamesTextsAndVisibility) {
  // The order of the controls matters: "Save as" stands before "Save", and the offscreen "Hidden"
  // before the visible one, so taking simply the first match would fail.
  Started s(Json::array({
      {{"role", "button"}, {"name", "Save as"}, {"automationId", "saveas"}, {"rect", {110, 110, 50, 20}}},
      {{"role", "button"}, {"name", "Save"}, {"automationId", "save"}, {"rect", {170, 110, 50, 20}}},
      {{"role", "edit"}, {"name", "Note"}, {"automationId", "note"}, {"value", "remember the milk"}, {"rect", {110, 140, 200, 20}}},
      {{"role", "edit"}, {"name", "Pin"}, {"automationId", "pin"}, {"password", true}, {"value", "milk"}, {"rect", {110, 170, 200, 20}}},
      {{"role", "text"}, {"name", "Line\n  break"}, {"automationId", "lb"}, {"rect", {110, 200, 200, 20}}},
      {{"role", "button"}, {"name", "Hidden"}, {"automationId", "h1"}, {"offscreen", true}, {"rect", {110, 230, 50, 20}}},
      {{"role", "button"}, {"name", "Hidden"}, {"automationId", "h2"}, {"rect", {170, 230, 50, 20}}},
      {{"role", "button"}, {"name", "Ghost"}, {"automationId", "g1"}, {"offscreen", true}, {"rect", {110, 260, 50, 20}}},
      {{"role", "button"}, {"name", "Ghost"}, {"automationId", "g2"}, {"offscreen", true}, {"rect", {170, 260, 50, 20}}},
      {{"role", "button"}, {"automationId", "ok"}, {"rect", {230, 260, 50, 20}}, {"children", {{{"role", "text"}, {"name", "OK"}}}}},
  }));
  struct Case {
    const char* what;
    qn::desktop::Query q;
    std::optional<std::string> id;  // automationId of the answer; nullopt: no match
    // Left empty where the case does not check the role.
    std::string role = "";
  };
  // An exact name beats a containing one: "Save" passes over the earlier "Save as", while "save"
  // equals no name exactly and takes the first that contains it, ignoring case. The name is
  // settled before the text is looked at: for name "Save" with text "as", the exact match "Save"
  // lacks "as", and the search does not fall back to "Save as", although that has both.
  const std::vector<Case> cases = {
      {"exact name wins over earlier contains", query([](auto& q) { q.name = "Save"; }), "save"},
      {"lower case: first that contains", query([](auto& q) { q.name = "save"; }), "saveas"},
      {"role alias answers the real role", query([](auto& q) { q.role = " TextBox "; }), "note", "edit"},
      {"text inside a value", query([](auto& q) { q.text = "THE   Milk"; }), "note"},
      {"password content is never searched", query([](auto& q) { q.role = "edit"; q.text = "milk"; q.automation_id = "pin"; }), std::nullopt},
      {"collapsed white space matches exactly", query([](auto& q) { q.name = "Line break"; }), "lb"},
      {"visible preferred", query([](auto& q) { q.name = "Hidden"; }), "h2"},
      {"all invisible: the first", query([](auto& q) { q.name = "Ghost"; }), "g1"},
      {"name from children", query([](auto& q) { q.name = "OK"; q.role = "button"; }), "ok"},
      {"name then text", query([](auto& q) { q.name = "Save"; q.text = "as"; }), std::nullopt},
      {"class name that nothing has", query([](auto& q) { q.class_name = "Edit"; }), std::nullopt},
      {"automation id exact", query([](auto& q) { q.automation_id = "pin"; }), "pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& table = s.m.worker().table;
    // The cases share the table, so the next id is measured, not fixed: if this filler element
    // gets 7, a match must get 8.
    const auto before = table.store(StoredElement{}) + 1;  // the id the next store gives
    auto r = s.find(c.q);
    ASSERT_TRUE(r) << r.error().message;
    if (!c.id) {
      EXPECT_FALSE(*r);
      // Had the failed search stored anything, this store would give a higher id.
      EXPECT_EQ(table.store(StoredElement{}), before);  // no id used up
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->automation_id, *c.id);
    EXPECT_EQ((*r)->window, "Pay");
    // One id per search: candidates that were looked at and rejected take none.
    EXPECT_EQ((*r)->id, before);
    if (!c.role.empty()) {
      EXPECT_EQ((*r)->role, c.role);
    }
  }
}

TEST(ElementSearch, UnknownAndBlankRolesAreErrorsListingTheRoles) {
  Started s(Json::array({{{"role", "button"}, {"name", "a"}}, {{"role", "button"}, {"name", "b"}}, {{"role", "button"}}}));
  // A role that is given but blank is an error, unlike a role left unset, which matches any role.
  // The message repeats the role as it was written, spaces included.
  for (std::string role : {"textbox2", "", "   "}) {
    auto r = s.find(query([&](auto& q) { q.role = role; }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::Kind::error);
    // rfind with position 0 can match only at the start, so this is a "starts with" test. With the
    // check of the ending below, it pins both ends of the role list but not its middle.
    EXPECT_EQ(r.error().message.rfind("unknown role " + role + "; desktop roles: appbar, button, calendar", 0), 0u)
        << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with("tree, treeitem, window"));
  }
}

TEST(ElementSearch, OnlyTheFirst2000ElementsOfAWindowAreLookedAt) {
  Json many = Json::array();
  // The "Far" at index 2050 lies beyond the first 2000 elements, so this window holds a match that
  // the search must not reach.
  for (int i = 0; i < 2100; ++i) {
    many.push_back({{"role", "listitem"}, {"name", i == 2050 ? "Far" : "Item"}, {"rect", {110, 110, 10, 10}}});
  }
  Json second = {{"title", "Pay details"}, {"rect", {600, 100, 300, 300}},
                 {"tree", {{"role", "window"}, {"children", {{{"role", "listitem"}, {"name", "Far"}, {"automationId", "far2"}, {"rect", {610, 110, 10, 10}}}}}}}};
  Json f = app_fixture(many);
  // The second window has to be in the fixture before the worker is built from it, which is why
  // Started is not used here.
  f["apps"][0]["windows"].push_back(second);
  ModelWorker m(f);
  auto entry = apps::find_app(m.worker(), "pay");
  ASSERT_TRUE(app::start_app(m.worker(), *entry));
  qn::desktop::Query q;
  q.name = "Far";
  auto r = elements::find(m.worker(), app::target_windows(m.worker(), std::nullopt), q);
  ASSERT_TRUE(r && *r);
  // The "Far" of the first window has no automation id, so this tells the two apart.
  EXPECT_EQ((*r)->automation_id, "far2");
  EXPECT_EQ((*r)->window, "Pay details");  // the title of the window it was found in
}

TEST(Snapshot, PrunesContainersRepeatsAndNamelessText) {
  // An unnamed pane gives way to its children, a named one stays. A text that repeats its button's
  // name is dropped, also when the button took its name from that text, as with "Go". A nameless
  // text goes together with all below it, so "Lost" does not appear. The password's value is left
  // out.
  Started s(Json::array({
      {{"role", "pane"}, {"children", {{{"role", "button"}, {"name", "Inner"}}}}},
      {{"role", "pane"}, {"name", "Named"}, {"children", {{{"role", "button"}, {"name", "Kept"}}}}},
      {{"role", "button"}, {"name", "OK"}, {"children", {{{"role", "text"}, {"name", "OK"}}}}},
      {{"role", "button"}, {"name", ""}, {"children", {{{"role", "text"}, {"name", "Go"}}}}},
      {{"role", "text"}, {"name", ""}, {"children", {{{"role", "button"}, {"name", "Lost"}}}}},
      {{"role", "edit"}, {"name", "Pin"}, {"password", true}, {"value", "1234"}},
      {{"role", "checkbox"}, {"name", "Maybe"}, {"toggle", "mixed"}},
      {{"role", "button"}, {"name", "Off"}, {"enabled", false}},
  }));
  const auto root = elements::snapshot(s.m.worker(), app::target_windows(s.m.worker(), std::nullopt), "Pay");
  const Json expected = {
      {"name", "Pay"},
      {"role", "application"},
      {"children",
       {{{"name", "Pay"},
         {"role", "window"},
         {"children",
          {{{"name", "Inner"}, {"role", "button"}},
           {{"name", "Named"}, {"role", "pane"}, {"children", {{{"name", "Kept"}, {"role", "button"}}}}},
           {{"name", "OK"}, {"role", "button"}},
           {{"name", "Go"}, {"role", "button"}},
           {{"name", "Pin"}, {"role", "edit"}},
           {{"checked", "mixed"}, {"name", "Maybe"}, {"role", "checkbox"}},
           {{"disabled", true}, {"name", "Off"}, {"role", "button"}}}}}}}};
  EXPECT_EQ(root.to_value(), expected) << root.to_value().dump(1);
}

TEST(Snapshot, BudgetAndDepthCutTheTree) {
  Json items = Json::array();
  for (int i = 0; i < 50; ++i) items.push_back({{"role", "listitem"}, {"name", "i" + std::to_string(i)}});
  Json deep = {{"role", "group"}, {"name", "leaf"}};
  // Wraps from the inside out: "leaf" ends up innermost and g7 outermost, nine groups in all.
  for (int i = 0; i < 8; ++i) deep = {{"role", "group"}, {"name", "g" + std::to_string(i)}, {"children", {deep}}};
  // The list comes first so that its items use up the budget before the groups and the button are
  // reached.
  Started s(Json::array({{{"role", "list"}, {"name", "L"}, {"children", items}}, deep, {{"role", "button"}, {"name", "b"}}}));
  elements::SnapshotLimits limits;
  limits.budget = 10;
  auto root = elements::snapshot(s.m.worker(), app::target_windows(s.m.worker(), std::nullopt), "Pay", limits);
  ASSERT_EQ(root.children.size(), 1u);
  // 10 items spend the budget; the list and the window above them still get
  // their nodes, everything after them is left out
  std::function<int(const qn::desktop::Node&)> count = [&](const qn::desktop::Node& n) {
    int k = 1;
    for (const auto& c : n.children) k += count(c);
    return k;
  };
  // 10 items + the list + the window = 12.
  EXPECT_EQ(count(root.children[0]), 12) << root.to_value().dump();
  // Far more than the 62 nodes of this tree, so that only the depth limit cuts now.
  limits.budget = 3000;
  limits.depth = 4;
  root = elements::snapshot(s.m.worker(), app::target_windows(s.m.worker(), std::nullopt), "Pay", limits);
  std::function<int(const qn::desktop::Node&)> height = [&](const qn::desktop::Node& n) {
    int h = 0;
    for (const auto& c : n.children) h = std::max(h, height(c));
    return h + 1;
  };
  // The window, g7, g6, g5 and g4. Uncut, the height would be 10.
  EXPECT_EQ(height(root.children[0]), 5);  // the window and four levels below it
}

TEST(Snapshot, NoAppGivesAnEmptyApplication) {
  ModelWorker m(Json::object());
  auto root = elements::snapshot(m.worker(), app::target_windows(m.worker(), std::nullopt), "");
  // With no windows the "children" key is missing altogether, not an empty array.
  EXPECT_EQ(root.to_value(), (Json{{"name", ""}, {"role", "application"}}));
}

}  // namespace
}  // namespace qn::worker
