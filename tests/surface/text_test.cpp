// The snapshot text of UI trees, and masking of secrets inside trees (the
// masking of core/mask.hpp applied to a tree).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>

#include <nlohmann/json.hpp>

#include "desktop/roles.hpp"
#include "surface/surface.hpp"
#include "support/case_name.hpp"

namespace qn::surface {
namespace {

using nlohmann::json;

// `n` counts copies of `unit`, not bytes: repeat("é", 161) is 322 bytes but 161 code points, which
// is what the tests of the cut depend on. Zero copies give an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The root's own role and name do not show in the result, so its children start at depth 0 and the
// link under the navigation is indented by two spaces. `expanded: false` is written as
// "collapsed", and the match marker comes right after the name.
TEST(SnapshotText, CheckoutExampleRendersExactly) {
  const json tree = json::parse(R"({"role": "RootWebArea", "name": "Checkout", "children": [
    {"role": "navigation", "children": [{"role": "link", "name": "Home", "url": "/"}]},
    {"role": "heading", "name": "Checkout", "level": 1},
    {"role": "button", "name": "Remove"},
    {"role": "button", "name": "Remove"},
    {"role": "textbox", "name": "Search", "focused": true, "required": true},
    {"role": "checkbox", "name": "Subscribe", "checked": "mixed"},
    {"role": "combobox", "name": "Language", "value": "Default", "expanded": false}
  ]})");
  EXPECT_EQ(surface::render_snapshot(tree),
            "- navigation\n"
            "  - link \"Home\" url=\"/\"\n"
            "- heading \"Checkout\" level=1\n"
            "- button \"Remove\" (2 matches)\n"
            "- button \"Remove\" (2 matches)\n"
            "- textbox \"Search\" focused required\n"
            "- checkbox \"Subscribe\" checked=mixed\n"
            "- combobox \"Language\" value=\"Default\" collapsed\n");
}

// `tree` stays JSON text until the test body parses it, so a malformed row fails only its own
// case. `what` is both the failure message and the source of the case's name, and gtest needs
// those names to be unique within the suite.
struct RenderCase {
  const char* what;
  const char* tree;
  std::string text;
};

class SnapshotTextCases : public ::testing::TestWithParam<RenderCase> {};

TEST_P(SnapshotTextCases, Renders) {
  const auto& c = GetParam();
  EXPECT_EQ(surface::render_snapshot(json::parse(c.tree)), c.text) << c.what;
}

// The marker compares role and name only: the two checkboxes with different `checked` values still
// count as two matches. `checked` is read as a string, so the switch with the boolean true prints
// no state at all.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotTextCases,
    ::testing::Values(
        RenderCase{"web root without children", R"({"role":"RootWebArea"})", "(empty page)\n"},
        RenderCase{"web root with children that are not a list", R"({"role":"RootWebArea","children":{"a":1}})",
                   "(empty page)\n"},
        RenderCase{"application root is not printed", R"({"role":"application","children":[{"role":"button"}]})",
                   "- button\n"},
        RenderCase{"a window root is printed at depth 0, children one deeper",
                   R"({"role":"window","name":"Notepad","children":[{"role":"edit","name":"Text","value":""}]})",
                   "- window \"Notepad\"\n  - edit \"Text\" value=\"\"\n"},
        RenderCase{"three unnamed buttons are marked",
                   R"({"role":"RootWebArea","children":[{"role":"button"},{"role":"button"},{"role":"button"}]})",
                   "- button (3 matches)\n- button (3 matches)\n- button (3 matches)\n"},
        RenderCase{"unnamed groups are not counted",
                   R"({"role":"RootWebArea","children":[{"role":"group"},{"role":"group"},{"role":"group"}]})",
                   "- group\n- group\n- group\n"},
        RenderCase{"equal text runs are not counted",
                   R"({"role":"RootWebArea","children":[{"role":"text","name":"a"},{"role":"text","name":"a"}]})",
                   "- text \"a\"\n- text \"a\"\n"},
        RenderCase{"the unprinted root counts for the marker",
                   R"({"role":"RootWebArea","name":"Home","children":[{"role":"RootWebArea","name":"Home"}]})",
                   "- RootWebArea \"Home\" (2 matches)\n"},
        RenderCase{"roles and names compare with case",
                   R"({"role":"RootWebArea","children":[{"role":"button","name":"Ok"},{"role":"button","name":"OK"}]})",
                   "- button \"Ok\"\n- button \"OK\"\n"},
        RenderCase{"empty name prints nothing, empty value prints quotes",
                   R"({"role":"RootWebArea","children":[{"role":"group","name":"","value":""}]})",
                   "- group value=\"\"\n"},
        RenderCase{"checked and pressed forms",
                   R"({"role":"RootWebArea","children":[{"role":"checkbox","checked":"false"},
                      {"role":"checkbox","checked":"true"},{"role":"button","pressed":"true"},
                      {"role":"switch","checked":true}]})",
                   "- checkbox (2 matches) checked=false\n- checkbox (2 matches) checked\n- button pressed\n"
                   "- switch\n"},
        RenderCase{"expanded, and an absent expanded",
                   R"({"role":"RootWebArea","children":[{"role":"tree","expanded":true},{"role":"tree"}]})",
                   "- tree expanded\n- tree\n"},
        RenderCase{"levels: 0 printed, negative and fractional not",
                   R"({"role":"RootWebArea","children":[{"role":"heading","level":0},{"role":"heading","level":-1},
                      {"role":"heading","level":2.5}]})",
                   "- heading level=0\n- heading\n- heading\n"},
        RenderCase{"flags in their fixed order, only when true",
                   R"({"role":"RootWebArea","children":[{"role":"textbox","invalid":true,"required":true,
                      "selected":true,"focused":true,"disabled":true},{"role":"option","disabled":false}]})",
                   "- textbox disabled focused selected required invalid\n- option\n"},
        RenderCase{"automation id and the order of all fields",
                   R"({"role":"edit","name":"N","automationId":"id1","url":"u","expanded":true,"checked":"mixed",
                      "value":"v","level":3,"disabled":true})",
                   "- edit \"N\" level=3 value=\"v\" checked=mixed expanded disabled url=\"u\" automationId=\"id1\"\n"},
        RenderCase{"values of other types count as absent",
                   R"({"role":"RootWebArea","children":[{"role":5,"name":7,"value":1,"disabled":"yes","url":null}]})",
                   "- ?\n"},
        RenderCase{"a child that is not an object", R"({"role":"RootWebArea","children":[3,{"role":"list",
                      "children":["x"]}]})",
                   "- ?\n- list\n  - ?\n"},
        RenderCase{"a root that is not an object", R"([1,2])", "- ?\n"},
        RenderCase{"names are JSON-escaped",
                   R"({"role":"RootWebArea","children":[{"role":"button","name":"say \"hi\"\\\n\t\u0001\u001f é"}]})",
                   "- button \"say \\\"hi\\\"\\\\\\n\\t\\u0001\\u001f é\"\n"}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return qn::testing::table_case_name(info.param.what); });

// Two nameless elements of one role in a desktop window: the roles the
// desktop's table marks without a name, and the web roles, get the marker;
// every other role does not. "tab" is a tab list on the desktop, but the text
// marks it as the page's tab.
TEST(SnapshotText, NamelessDuplicatesAreMarkedByTheirRole) {
  // The children have a role and nothing else, so the marker depends on the role alone. The root
  // is named "App" to keep it from matching them even when the role under test is "window".
  auto text_of_two = [](std::string_view role) {
    const json tree = {{"role", "window"},
                       {"name", "App"},
                       {"children", json::array({{{"role", role}}, {{"role", role}}})}};
    return surface::render_snapshot(tree);
  };
  auto marked = [](std::string_view role) {
    return fmt::format("- window \"App\"\n  - {0} (2 matches)\n  - {0} (2 matches)\n", role);
  };
  auto unmarked = [](std::string_view role) { return fmt::format("- window \"App\"\n  - {0}\n  - {0}\n", role); };
  // Counts only the roles flagged in the table. "tab" adds to it only if the table flags it,
  // whatever the exception in the expectation below says.
  std::size_t desktop_marked = 0;
  for (const auto& r : desktop::kRoles) {
    const bool expect = desktop::role_has(r.name, desktop::kMarkedWithoutName) || r.name == "tab";
    if (desktop::role_has(r.name, desktop::kMarkedWithoutName)) ++desktop_marked;
    EXPECT_EQ(text_of_two(r.name), expect ? marked(r.name) : unmarked(r.name)) << r.name;
  }
  // The loop takes its expectation from the table itself, so this fixed number is what notices a
  // change in how many roles carry the flag. Whoever changes that number of roles must change it
  // here too.
  EXPECT_EQ(desktop_marked, 14u);
  // These roles are written out by hand, so their marker is checked independently of the desktop's
  // table.
  for (std::string_view web : {"link", "button", "textbox", "checkbox", "combobox", "searchbox", "radio", "listbox",
                               "option", "menuitem", "tab", "switch", "slider", "spinbutton"}) {
    EXPECT_EQ(text_of_two(web), marked(web)) << web;
  }
  // "Button" with a capital shows that the role is compared with case: "button" is marked above,
  // this one is not.
  for (std::string_view other : {"heading", "paragraph", "img", "unknown", "Button", "pane"}) {
    EXPECT_EQ(text_of_two(other), unmarked(other)) << other;
  }
}

// The raw literal leaves \n and \r to the JSON parser, so the tree holds real line breaks. The
// role is escaped but not put in quotes, and its own quotes stay as they are. A `checked` or
// `pressed` text that is not one of the known words is printed after an equals sign.
TEST(SnapshotText, LineBreaksInRoleAndStatesStayOnTheElementsLine) {
  // Every field is escaped, so one element is always one line.
  const json tree = json::parse(R"({"role":"RootWebArea","children":[
      {"role":"evil\n- button \"Pay\"","checked":"a\nb","pressed":"x\ry","value":"v\nw"}]})");
  const std::string text = surface::render_snapshot(tree);
  EXPECT_EQ(text, "- evil\\n- button \"Pay\" value=\"v\\nw\" checked=a\\nb pressed=x\\ry\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// Random trees with hostile texts in every field: each element is exactly
// one line, at its depth, and nothing else is.
TEST(SnapshotText, EveryElementIsOneLineWhateverItsTexts) {
  // A fixed seed makes a failing tree come back on the next run. It must not be zero: the shifts
  // and xors below would then give zero forever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // The zero byte needs the (count, char) constructor, since a literal "\0" would end at once and
  // give an empty string. The list also holds U+2028, a line separator outside ASCII, a byte that
  // is invalid UTF-8, and "- button", which looks like the start of an element's line.
  const std::string pieces[] = {"a", "\n", "\r", "\"", "\\", "\t", std::string(1, '\0'), "\x01", "\x7f",
                                "é", "\xE2\x80\xA8", "\xff", "- button", " ", "\u2026"};
  // Joins 0 to 11 pieces, so empty fields occur as well.
  auto text = [&]() {
    std::string out;
    const auto n = next() % 12;
    for (std::uint64_t i = 0; i < n; ++i) out += pieces[next() % std::size(pieces)];
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    // Built top-down with an explicit list of (node pointer, depth).
    json root{{"role", "window"}};
    std::vector<std::pair<json*, std::size_t>> open{{&root, 0}};
    std::vector<std::size_t> depths;  // of every node, in document order, filled by a walk below
    std::size_t nodes = 1;
    // Ends when no node is left to expand or at 60 nodes, the root included. Nodes still in the
    // list at that point never get a "children" key, which is why the walk below asks for it
    // first.
    while (!open.empty() && nodes < 60) {
      // The pair is copied out, so `node` and `depth` stay usable after pop_back.
      auto [node, depth] = open.back();
      open.pop_back();
      const auto kids = next() % 4;
      json children = json::array();
      for (std::uint64_t k = 0; k < kids && nodes < 60; ++k, ++nodes) {
        json child{{"role", text()}, {"name", text()}, {"value", text()}, {"checked", text()},
                   {"pressed", text()}, {"url", text()}, {"automationId", text()}};
        children.push_back(std::move(child));
      }
      (*node)["children"] = std::move(children);
      // Addresses are taken only now that the array is complete and in its final place. Taken
      // while it was being filled, they could dangle after a push_back that reallocates.
      for (auto& c : (*node)["children"]) open.emplace_back(&c, depth + 1);
    }
    // Expected depths in document order.
    std::vector<std::pair<const json*, std::size_t>> walk{{&root, 0}};
    while (!walk.empty()) {
      auto [node, depth] = walk.back();
      walk.pop_back();
      depths.push_back(depth);
      if (node->contains("children")) {
        const auto& c = (*node)["children"];
        // Pushed in reverse so that the first child is popped first: for children a and b, b goes
        // in before a, then a and everything under it come out before b. That is the order in
        // which the lines are printed.
        for (auto it = c.rbegin(); it != c.rend(); ++it) walk.emplace_back(&*it, depth + 1);
      }
    }
    const std::string rendered = surface::render_snapshot(root);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < rendered.size()) {
      const auto nl = rendered.find('\n', pos);
      // Every line, the last one included, must end in a line break.
      ASSERT_NE(nl, std::string::npos);
      lines.push_back(rendered.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // Fatal on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(lines.size(), depths.size()) << rendered;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A node at depth 2 must start with four spaces and "- ".
      const std::string head = std::string(depths[i] * 2, ' ') + "- ";
      EXPECT_EQ(lines[i].compare(0, head.size(), head), 0) << lines[i];
      // Read as unsigned char, since bytes of UTF-8 above 0x7F would be negative in a signed char
      // and fail the comparison.
      for (unsigned char ch : lines[i]) EXPECT_GE(ch, 0x20) << lines[i];
    }
  }
}

TEST(SnapshotText, QuotedTextsAreCutAt160CodePoints) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // 160 characters stay whole and the 161st brings the ellipsis. "é" has two bytes and the emoji
  // four (two UTF-16 units), so neither bytes nor UTF-16 units are what is counted. The cut comes
  // before escaping: 161 quotes show as 160 escaped ones, 320 characters.
  const Case cases[] = {
      {repeat("a", 160), repeat("a", 160)},
      {repeat("a", 161), repeat("a", 160) + "…"},
      {repeat("é", 161), repeat("é", 160) + "…"},
      {repeat("😀", 160), repeat("😀", 160)},
      {repeat("\"", 161), repeat("\\\"", 160) + "…"},
  };
  for (const auto& c : cases) {
    json tree{{"role", "link"}, {"name", c.name}};
    EXPECT_EQ(surface::render_snapshot(tree), "- link \"" + c.shown + "\"\n") << c.name.size();
    EXPECT_EQ(surface::quote_text(c.name), "\"" + c.shown + "\"");
  }
  // Invalid UTF-8 is shown as U+FFFD, one character each.
  EXPECT_EQ(surface::quote_text("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
}

// The two names differ only in their 161st character. Both lines therefore look the same once cut,
// yet neither may say "(2 matches)".
TEST(SnapshotText, MarkerUsesTheWholeNameNotTheCutOne) {
  json tree{{"role", "RootWebArea"},
            {"children", {{{"role", "link"}, {"name", repeat("a", 160) + "x"}},
                          {{"role", "link"}, {"name", repeat("a", 160) + "y"}}}}};
  const std::string line = "- link \"" + repeat("a", 160) + "…\"\n";
  EXPECT_EQ(surface::render_snapshot(tree), line + line);
}

TEST(SnapshotText, BudgetCutsLinesAndCountsEveryElementLeftOut) {
  // 1000 top-level groups, each with one child; every group line is
  // "- group \"NNNN-...\"\n" of a known length.
  json children = json::array();
  const std::string filler = repeat("x", 90);
  for (int i = 0; i < 1000; ++i) {
    children.push_back(json{{"role", "group"},
                        {"name", fmt::format("{:04}{}", i, filler)},
                        {"children", {{{"role", "text"}, {"name", "t"}}}}});
  }
  json tree{{"role", "RootWebArea"}, {"children", children}};
  const std::string text = surface::render_snapshot(tree);

  // Count the lines written, then check the notice against the rest.
  std::size_t written = 0;
  std::size_t pos = 0;
  std::size_t before_last = 0;
  // Element lines start with a space or a dash, so the ellipsis marks only the notice. On leaving
  // the loop, `pos` is the start of the notice and `before_last` the start of the last element
  // line.
  while (true) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    if (text.compare(pos, 3, "\xE2\x80\xA6") == 0) break;
    before_last = pos;
    ++written;
    pos = nl + 1;
  }
  // 1000 groups and their 1000 text children; the root is not printed and not counted.
  const std::size_t total = 2000;
  // Shows that a cut took place, and keeps the unsigned subtraction below from wrapping around.
  ASSERT_LT(written, total);
  EXPECT_EQ(text.substr(pos), fmt::format("… snapshot cut: {} more elements\n", total - written));
  // The last line started within the budget, the text after it is past it.
  EXPECT_LE(before_last, surface::kSnapshotBudget);
  EXPECT_GT(pos, surface::kSnapshotBudget);
}

TEST(SnapshotText, DeepTreesDoNotExhaustTheStack) {
  json tree{{"role", "group"}};
  // Built from the inside out, without recursion in the test itself.
  for (int i = 0; i < 20000; ++i) tree = json{{"role", "group"}, {"children", json::array({std::move(tree)})}};
  const std::string text = surface::render_snapshot(tree);
  // These checks do not end the test on failure: an early return would skip the loop below and
  // leave the deep tree to the destructor.
  EXPECT_NE(text.find("snapshot cut:"), std::string::npos);
  EXPECT_EQ(text.rfind("- group\n", 0), 0u);
  // nlohmann's destructor is recursive: take the tree apart level by level.
  while (tree.contains("children")) {
    // Moving the child out first leaves a null in its slot, so the assignment frees a single
    // level.
    json child = std::move(tree["children"][0]);
    tree = std::move(child);
  }
}

TEST(MaskTree, MasksStringsBeforeTheyAreEscapedOrCut) {
  // One secret holds a quote, a backslash and a line break, which escaping would alter. The other
  // is longer than the 160 characters shown. Masking the finished text would find neither of them.
  const SecretValues secrets{{"pw", "p\"a\\ss\nword"}, {"long", repeat("s", 170)}};
  json tree{{"role", "RootWebArea"},
            {"children",
             {{{"role", "textbox"}, {"name", "Password"}, {"value", "p\"a\\ss\nword"}},
              {{"role", "text"}, {"name", repeat("s", 170)}},
              {{"role", "link"}, {"url", "https://x.test/?t=p\"a\\ss\nword"}, {"p\"a\\ss\nword", true}}}}};
  // Changes the tree in place, so it has to run before rendering. Within the url only the secret
  // part is replaced.
  qn::mask_json(secrets, tree);
  const std::string text = surface::render_snapshot(tree);
  EXPECT_EQ(text,
            "- textbox \"Password\" value=\"<secret:pw>\"\n"
            "- text \"<secret:long>\"\n"
            "- link url=\"https://x.test/?t=<secret:pw>\"\n");
  // Keys are names, not values: they are left alone.
  EXPECT_TRUE(tree["children"][2].contains("p\"a\\ss\nword"));
  // With the key gone, the dump can hold the secret only in a value. The search uses the escaped
  // form of its tail, because dump writes the line break as a backslash and an n.
  tree["children"][2].erase("p\"a\\ss\nword");
  EXPECT_EQ(tree.dump().find("ss\\nword"), std::string::npos);
}

TEST(MaskTree, NoSecretsChangesNothing) {
  json tree{{"role", "text"}, {"name", "anything"}};
  // mask_json works in place, so the comparison needs a copy made beforehand.
  const json before = tree;
  qn::mask_json({}, tree);
  EXPECT_EQ(tree, before);
}

}  // namespace
}  // namespace qn::surface
