// The page driver's pure parts: key chords, exception texts, argument lists,
// names, accessibility candidates, seconds texts and the snapshot folding.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/async/watch.hpp"
#include "core/url.hpp"
#include "page/page.hpp"
#include "support/browser_test_support.hpp"
#include "support/manual_clock.hpp"
#include "support/op_text.hpp"

namespace qn {
namespace {

using nlohmann::json;

// A page larger than the agent opens is refused before the browser is
// asked for anything (here there is no browser at all).
TEST(PageOpen, RefusesAPageLargerThanTheAgentOpens) {
  // The two limits are tested apart. 8000x8000 breaks both the side limit and the pixel limit, and
  // the expected text names the width, so the sides are looked at first. 3840x2160 has sides
  // within 4096 but 8294400 pixels, so it can only fall at the 4194304 limit.
  const std::pair<spec::Viewport, std::string> rows[] = {
      {spec::Viewport{8000, 8000}, "error: browser: viewport width 8000 is larger than 4096 pixels"},
      {spec::Viewport{3840, 2160}, "error: browser: viewport 3840x2160 has more than 4194304 pixels"},
  };
  for (const auto& row : rows) {
    testing::run_on_runtime([&]() -> boost::asio::awaitable<void> {
      // The null browser is the point of the test: opening has to return the refusal before it
      // uses the browser for anything. The result carries the error as a value, which op_text
      // turns into the text compared here.
      auto page = co_await page::open_on(nullptr, row.first, {}, run::RunControl::create(Duration::from_secs(5)));
      EXPECT_EQ(testing::op_text(page), row.second);
    });
  }
}

TEST(PageKeys, TableHasNineteenNamedKeys) {
  const auto& table = page::key_table_map();
  EXPECT_EQ(table.size(), 19u);
  // A KeyDef lists key, code, key number and then text, while the KeyChord rows further down put
  // the text before the number. Keep the two orders apart when adding rows.
  EXPECT_EQ(table.at("Enter"), (page::KeyDef{"Enter", "Enter", 13, std::string("\r")}));
  // An empty optional means the key types no text at all. Enter differs from Tab in this, as it
  // carries a carriage return.
  EXPECT_EQ(table.at("Tab").text, std::nullopt);
  EXPECT_EQ(table.at(" ").code, "Space");
  EXPECT_EQ(table.at("Meta"), (page::KeyDef{"Meta", "MetaLeft", 91, std::nullopt}));
}

TEST(PageKeys, ParsesChords) {
  struct Row {
    const char* text;
    std::optional<page::KeyChord> chord;
  };
  // The last number of a chord is a bit set: Alt is 1, Control 2, Meta 4 and Shift 8.
  // Alt+Shift+Alt gives 1 | 8 = 9, as a repeated modifier sets its bit once. Option counts as Alt
  // and Cmd, Command and Meta share one bit, so that row gives 1 | 4 = 5. Modifier names match in
  // any case, but key names do not: "ctrl+a" parses and "enter" does not. F keys run from 1 to 12
  // with the number 111 + n, so F05 gives 116 and keeps its own spelling as key and code.
  const Row rows[] = {
      {"Enter", page::KeyChord{"Enter", "Enter", std::string("\r"), 13, 0}},
      {"Control+Enter", page::KeyChord{"Enter", "Enter", std::string("\r"), 13, 2}},
      {"Tab", page::KeyChord{"Tab", "Tab", std::nullopt, 9, 0}},
      {"Space", page::KeyChord{" ", "Space", std::string(" "), 32, 0}},
      {" ", page::KeyChord{" ", "Space", std::string(" "), 32, 0}},
      {"+", page::KeyChord{"+", "", std::string("+"), 0, 0}},
      {"Control++", std::nullopt},
      {"Control+", std::nullopt},
      {"ctrl+a", page::KeyChord{"a", "KeyA", std::string("a"), 65, 2}},
      {"Ctrl+a", page::KeyChord{"a", "KeyA", std::string("a"), 65, 2}},
      {"CONTROL+a", page::KeyChord{"a", "KeyA", std::string("a"), 65, 2}},
      {"Shift+a", page::KeyChord{"a", "KeyA", std::string("a"), 65, 8}},
      {"A", page::KeyChord{"A", "KeyA", std::string("A"), 65, 0}},
      {"7", page::KeyChord{"7", "Digit7", std::string("7"), 55, 0}},
      {"enter", std::nullopt},
      {"shift", std::nullopt},
      {"Shift", page::KeyChord{"Shift", "ShiftLeft", std::nullopt, 16, 0}},
      {"Alt+Shift+Alt+x", page::KeyChord{"x", "KeyX", std::string("x"), 88, 9}},
      {"Option+Cmd+Command+Meta+x", page::KeyChord{"x", "KeyX", std::string("x"), 88, 5}},
      {"F5", page::KeyChord{"F5", "F5", std::nullopt, 116, 0}},
      {"F12", page::KeyChord{"F12", "F12", std::nullopt, 123, 0}},
      {"F05", page::KeyChord{"F05", "F05", std::nullopt, 116, 0}},
      {"F13", std::nullopt},
      {"f5", std::nullopt},
      {"F0", std::nullopt},
      {"F", page::KeyChord{"F", "KeyF", std::string("F"), 70, 0}},
      {"\xc3\xa9", page::KeyChord{"\xc3\xa9", "", std::string("\xc3\xa9"), 0, 0}},
      {"ab", std::nullopt},
      {"Ctrl + a", std::nullopt},
      {"", std::nullopt},
      {"Hyper+a", std::nullopt},
  };
  // A text that is no chord yields an empty optional, so accepted and refused rows share one
  // comparison. The key text is printed because a failure would otherwise not say which row it
  // came from.
  for (const auto& row : rows) EXPECT_EQ(page::parse_key(row.text), row.chord) << "key: " << row.text;
}

TEST(PageCommands, ExceptionTextIsTheFirstLineOfTheBestSource) {
  // A description that is a string wins, even an empty one, which gives an empty result and does
  // not fall back to "Uncaught". A description of another type, such as 42, gives way to the text
  // member, and with neither the word "exception" is used. The line ends at \n, and a \r right
  // before it goes too, but a \r alone does not end a line: "Error: a\rb" stays whole.
  const std::pair<json, const char*> rows[] = {
      {json{{"exception", {{"description", "TypeError: x is null\n    at f (a.js:1:2)"}}}, {"text", "Uncaught"}},
       "TypeError: x is null"},
      {json{{"exception", {{"description", "Error: a\r\nb"}}}}, "Error: a"},
      {json{{"exception", {{"description", "Error: a\rb"}}}}, "Error: a\rb"},
      {json{{"exception", {{"description", 42}}}, {"text", "Uncaught\nmore"}}, "Uncaught"},
      {json{{"exception", {{"description", ""}}}, {"text", "Uncaught"}}, ""},
      {json{{"exception", {{"value", 1}}}}, "exception"},
      {json(), "exception"},
      {json::array(), "exception"},
  };
  for (const auto& [details, text] : rows) EXPECT_EQ(page::exception_text(details), text) << details.dump();
}

TEST(PageCommands, ArgumentsAreWrappedAsValues) {
  EXPECT_EQ(page::call_arguments({}), json::array());
  // A null argument still gets its own wrapper. Dropping it would shift the later arguments to the
  // wrong parameters.
  EXPECT_EQ(page::call_arguments({json("a"), json(1), json(nullptr)}),
            json::parse(R"([{"value":"a"},{"value":1},{"value":null}])"));
}

TEST(PageQuery, NormalizesNamesAndListsCandidates) {
  // Runs of white space fold into one space and the ends are trimmed. The no-break space
  // (\xc2\xa0) counts as white space here, as does the em space (\xe2\x80\x83) below.
  EXPECT_EQ(page::normalize_name("  Save \t\n as\xc2\xa0 draft  "), "Save as draft");
  EXPECT_EQ(page::normalize_name(""), "");
  EXPECT_EQ(page::normalize_name(" \xe2\x80\x83 "), "");
  // Vertical tab and form feed are white space, but the control character \x1c is not: it stays,
  // and so does the space before it.
  EXPECT_EQ(page::normalize_name("\v a\f\r\n b \x1c"), "a b \x1c");
  // Plain ASCII takes a road of its own: every ASCII character between two
  // letters is treated as it is next to a character that needs decoding.
  for (int c = 1; c < 0x80; ++c) {
    // The loop starts at 1, so the zero byte is not covered.
    const std::string middle(1, static_cast<char>(c));
    const std::string plain = page::normalize_name("a" + middle + "b");
    const std::string decoded = page::normalize_name("\xc3\xa9" + middle + "b");
    // Both inputs differ only in their first character, so cutting the one byte "a" off the plain
    // result and putting the two bytes of the accented letter there must give the decoded result.
    // For a tab, "a b" becomes the accented letter followed by " b".
    EXPECT_EQ("\xc3\xa9" + plain.substr(1), decoded) << "character " << c;
  }
  // Node 1 drops out because it is ignored and node 3 because it has no DOM node behind it. Nodes
  // 2, 4 and 5 remain in their order. A name that is a number, or no name at all, does not drop a
  // node but leaves its name empty.
  auto nodes = json::parse(R"([
    {"nodeId":"1","ignored":true,"backendDOMNodeId":1,"name":{"value":"hidden"}},
    {"nodeId":"2","backendDOMNodeId":2,"name":{"value":"  Save   now "}},
    {"nodeId":"3","name":{"value":"no dom node"}},
    {"nodeId":"4","backendDOMNodeId":4,"name":{"value":7}},
    {"nodeId":"5","ignored":false,"backendDOMNodeId":5}
  ])");
  auto candidates = page::ax_candidates(nodes);
  // This has to be an ASSERT: the lines after it index into the list and would read past its end
  // if it were shorter.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].name, "Save now");
  EXPECT_EQ(candidates[0].node["nodeId"], "2");
  EXPECT_EQ(candidates[1].name, "");
  EXPECT_EQ(candidates[2].node["nodeId"], "5");
  // Anything other than an array of nodes gives an empty list and no error.
  EXPECT_TRUE(page::ax_candidates(json::object()).empty());
}

TEST(PageWaits, FormatsSecondsWithOneDecimal) {
  using namespace std::chrono;
  EXPECT_EQ(page::format_seconds(nanoseconds(0)), "0.0s");
  EXPECT_EQ(page::format_seconds(seconds(10)), "10.0s");
  EXPECT_EQ(page::format_seconds(milliseconds(2340)), "2.3s");
  // Rounding carries into the whole seconds: 9.96 becomes 10.0, not 9.10 or 9.9.
  EXPECT_EQ(page::format_seconds(milliseconds(9960)), "10.0s");
  EXPECT_EQ(page::format_seconds(milliseconds(10500)), "10.5s");
}

TEST(PageNavigate, AddressesThatNeedNoBaseResolveAloneAsAgainstAnyPage) {
  // The flag says whether the address means the same with and without a base page. A scheme alone
  // does not settle it: "http:next" has one but is relative to an http page, and "file:x.html"
  // likewise. Backslashes count as slashes and a tab inside the slashes is skipped, so those two
  // odd http forms stand alone.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8765/index.html", true},
      {"HTTPS://Example.com/a?b#c", true},
      {"http:\\\\host/x", true},
      {"http:/\t/host/x", true},
      {"data:text/html,<p>x</p>", true},
      {"about:blank", true},
      {"javascript:void(0)", true},
      {"file:///tmp/x.html", true},
      {"http:next", false},        // relative to an http page
      {"http:/next", false},       // the same
      {"file:x.html", false},
      {"/next", false},
      {"next", false},
      {"#part", false},
      {"?q=1", false},
      {"//other.example/x", false},
      {"", false},
  };
  // The bases cover pages with the same scheme as some addresses, where a relative reading is
  // possible, and about: and data: pages, which have no folder to resolve in. An address marked
  // true must come out the same against each of them.
  const std::vector<std::string> bases = {"about:blank", "http://127.0.0.1:9/dir/page.html",
                                          "https://a.example/x/y", "file:///srv/site/index.html",
                                          "data:text/html,x"};
  for (const auto& [address, alone] : cases) {
    EXPECT_EQ(page::resolves_without_base(address), alone) << address;
    // Only addresses marked true go on to the comparison. For the others the result depends on the
    // base, so there is nothing to hold equal.
    if (!alone) continue;
    auto parsed = url::parse(address);
    ASSERT_TRUE(parsed) << address;
    for (const auto& base_text : bases) {
      auto base = url::parse(base_text);
      ASSERT_TRUE(base) << base_text;
      auto against = url::parse(address, *base);
      ASSERT_TRUE(against) << address << " against " << base_text;
      EXPECT_EQ(against->href(), parsed->href()) << address << " against " << base_text;
    }
  }
}

// ---- snapshot ---------------------------------------------------------------

json node(std::string id, std::string role, std::string name = "", std::vector<std::string> children = {},
          bool has_parent = true) {
  // Role and name are wrapped in an object with a "value" member, the shape in which the browser's
  // accessibility tree gives them.
  json n{{"nodeId", id}, {"role", {{"value", role}}}};
  // An empty name or child list is left out altogether, so these nodes test missing members and
  // not empty ones.
  if (!name.empty()) n["name"] = {{"value", name}};
  if (!children.empty()) n["childIds"] = children;
  // The id "x" belongs to no node. The fold joins the tree through childIds, and a parentId only
  // tells that a node is not the root.
  if (has_parent) n["parentId"] = "x";
  return n;
}

// The nameless generic 2 vanishes and its two buttons move up to the root, while generic 3 stays
// because it has a name. The text under the first button repeats the button's name and is dropped;
// under the second, "Save now" differs from "Save" and stays. Text nodes get the role "text" with
// white space folded, and the empty text 5 leaves no trace.
TEST(PageSnapshot, FoldsTheTree) {
  json nodes = json::array({
      node("1", "RootWebArea", "Shop", {"2", "3", "4", "5", "6", "7"}, false),
      node("2", "generic", "", {"21", "22"}),
      node("21", "button", "Save", {"211"}),
      node("211", "StaticText", "Save", {"2111"}),
      node("2111", "InlineTextBox", "Save"),
      node("22", "button", "Save", {"221"}),
      node("221", "StaticText", "Save now"),
      node("3", "generic", "Menu"),
      node("4", "StaticText", "  two   words "),
      node("5", "StaticText", ""),
      node("6", "link", "Home"),
      node("7", "checkbox", "Agree"),
  });
  // The properties are set by position in the array, not by node id: index 10 is the link with id
  // 6 and index 11 the checkbox with id 7. Adding a node above them shifts both.
  nodes[10]["properties"] = json::parse(R"([{"name":"url","value":{"value":"https://example.com/"}}])");
  // False is treated by property: "disabled" false is left out, but "expanded" false is kept,
  // since a collapsed element differs from one that cannot expand. "busy" is not among the
  // properties carried over.
  nodes[11]["properties"] = json::parse(
      R"([{"name":"checked","value":{"value":"mixed"}},{"name":"disabled","value":{"value":false}},
          {"name":"expanded","value":{"value":false}},{"name":"focused","value":{"value":true}},
          {"name":"level","value":{"value":2}},{"name":"busy","value":{"value":true}}])");
  // A value that is a number comes out as text, "42".
  nodes[11]["value"] = {{"value", 42}};
  const json expected = json::parse(R"({
    "role":"RootWebArea","name":"Shop","children":[
      {"role":"button","name":"Save"},
      {"role":"button","name":"Save","children":[{"role":"text","name":"Save now"}]},
      {"role":"generic","name":"Menu"},
      {"role":"text","name":"two words"},
      {"role":"link","name":"Home","url":"https://example.com/"},
      {"role":"checkbox","name":"Agree","checked":"mixed","expanded":false,"focused":true,"level":2,"value":"42"}
    ]})");
  EXPECT_EQ(page::ax_snapshot(nodes), expected);
}

TEST(PageSnapshot, RootRulesAndEmptyLists) {
  // With no nodes there is still a root object, without name or children, so a caller can read the
  // role in every case.
  EXPECT_EQ(page::ax_snapshot(json::array()), json::parse(R"({"role":"RootWebArea"})"));
  // An ignored document gives way to its children.
  json two = json::array({node("1", "RootWebArea", "", {"2", "3"}, false), node("2", "button", "A"),
                          node("3", "button", "B")});
  // With two children there must be one object to hold them, so a bare RootWebArea is put around
  // both. In the next case a single child takes the root's place itself.
  two[0]["ignored"] = true;
  EXPECT_EQ(page::ax_snapshot(two), json::parse(R"({"role":"RootWebArea","children":[
      {"role":"button","name":"A"},{"role":"button","name":"B"}]})"));
  json one = json::array({node("1", "RootWebArea", "", {"2"}, false), node("2", "button", "A")});
  one[0]["ignored"] = true;
  EXPECT_EQ(page::ax_snapshot(one), json::parse(R"({"role":"button","name":"A"})"));
  // Every node has a parent (null counts): the first node is the root.
  json all_parents = json::array({node("1", "list", "L", {"2"}), node("2", "listitem", "I")});
  all_parents[0]["parentId"] = nullptr;
  EXPECT_EQ(page::ax_snapshot(all_parents)["role"], "list");
  // Garbage in members is skipped, never thrown on.
  json junk = json::array({json{{"nodeId", 5}, {"childIds", "x"}}, json(3), json{{"nodeId", "9"}}});
  // The list holds a numeric id, a child list that is a string, an entry that is no object, and a
  // node without a role. The test asks only that nothing is thrown, not for a certain result.
  EXPECT_NO_THROW(page::ax_snapshot(junk));
}

TEST(PageSnapshot, CheckedAndValueForms) {
  // Folds a lone checkbox whose "checked" property has the given value. The node has no parent, so
  // the result is the checkbox itself and its members can be read directly.
  auto one_prop = [](json value) {
    json n = node("1", "checkbox", "C", {}, false);
    n["properties"] = json::array({json{{"name", "checked"}, {"value", {{"value", value}}}}});
    return page::ax_snapshot(json::array({n}));
  };
  // The boolean true becomes the string "true", so the member has one type beside "mixed". False
  // is left out, whether it arrives as a boolean or as a string.
  EXPECT_EQ(one_prop(true)["checked"], "true");
  EXPECT_FALSE(one_prop(false).contains("checked"));
  EXPECT_FALSE(one_prop("false").contains("checked"));
  EXPECT_EQ(one_prop("mixed")["checked"], "mixed");
  json text_value = node("1", "textbox", "T", {}, false);
  text_value["value"] = {{"value", ""}};
  // An empty value and a null one are both left out, so a reader sees no difference between them.
  EXPECT_FALSE(page::ax_snapshot(json::array({text_value})).contains("value"));
  text_value["value"] = {{"value", nullptr}};
  EXPECT_FALSE(page::ax_snapshot(json::array({text_value})).contains("value"));
  text_value["value"] = {{"value", " keep  spaces "}};
  // Unlike a name, a value keeps its white space, because it is what the field really holds.
  EXPECT_EQ(page::ax_snapshot(json::array({text_value}))["value"], " keep  spaces ");
  json link_url = node("1", "button", "B", {}, false);
  link_url["properties"] = json::parse(R"([{"name":"url","value":{"value":"https://x/"}}])");
  // The link in FoldsTheTree keeps its url; the same property on a button is dropped.
  EXPECT_FALSE(page::ax_snapshot(json::array({link_url})).contains("url"));
}

TEST(PageSnapshot, DepthAndBudgetBoundTheWork) {
  // A chain of 210 named groups: depth 200 is the last one kept.
  json chain = json::array();
  for (int i = 0; i < 210; ++i) {
    std::vector<std::string> kids;
    // Each node names the next one as its only child, and the last, 209, has none. Only node 0
    // goes without a parent, which makes it the root.
    if (i + 1 < 210) kids.push_back(std::to_string(i + 1));
    chain.push_back(node(std::to_string(i), "group", "g" + std::to_string(i), kids, i != 0));
  }
  json tree = page::ax_snapshot(chain);
  int depth = 0;
  const json* at = &tree;
  // Counts steps down from the root, so g0 is at depth 0 and the node reached after 200 steps is
  // g200. That makes 201 nodes kept, and g201 to g209 cut off.
  while (at->contains("children")) {
    at = &(*at)["children"][0];
    ++depth;
  }
  EXPECT_EQ(depth, 200);
  EXPECT_EQ((*at)["name"], "g200");

  // 6000 buttons under one root: the budget stops new conversions at 5000.
  json wide = json::array();
  std::vector<std::string> kids;
  for (int i = 1; i <= 6000; ++i) kids.push_back(std::to_string(i));
  wide.push_back(node("0", "RootWebArea", "R", kids, false));
  // Each button has a name and no children, so each one kept costs one conversion and the count of
  // children shows where the budget ended.
  for (int i = 1; i <= 6000; ++i) wide.push_back(node(std::to_string(i), "button", "b" + std::to_string(i)));
  json folded = page::ax_snapshot(wide);
  // 5000 children used the whole budget; the root had started before and is kept.
  EXPECT_EQ(folded["children"].size(), 5000u);
  EXPECT_EQ(folded["role"], "RootWebArea");
}

TEST(PageText, CutUtf16) {
  // The limit counts UTF-16 units while the text is UTF-8, so neither bytes nor characters can
  // stand in for it.
  EXPECT_EQ(page::cut_utf16("abcdef", 4), "abcd");
  EXPECT_EQ(page::cut_utf16("ab", 4), "ab");
  // A character past U+FFFF takes two units and is never split.
  EXPECT_EQ(page::cut_utf16("a\xF0\x9F\x98\x80z", 2), "a");
  // The emoji is four bytes but two units. With a limit of 3, "a" takes one and the emoji the
  // other two. With a limit of 2 only one unit is left after "a", so the whole emoji is dropped.
  // The accented letter below is two bytes but a single unit.
  EXPECT_EQ(page::cut_utf16("a\xF0\x9F\x98\x80z", 3), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(page::cut_utf16("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");
}

// The pause between two looks of a page's wait (a navigation's load, a
// settle) is on the clock the wait is handed, the run's: it ends when that
// clock has moved the whole pause, and a change or the signal's end cuts it
// short without the clock moving at all.
TEST(PageWaits, ASignalOrAPauseOnTheClockHanded) {
  using namespace std::chrono_literals;
  using page::SignalOrSleep;
  using Steps = std::vector<std::chrono::nanoseconds>;
  // What happens to the signal, and when: nothing, a change sent before the wait starts, a change
  // while it sleeps, or the signal's end while it sleeps.
  enum class Event { none, change_before, change_during, end_during };
  struct Row {
    const char* name;
    Event event;
    SignalOrSleep expected;
    Steps steps;  // the moves of the clock that ended the wait
  };
  const Row rows[] = {
      {"nothing comes: the whole pause of the clock", Event::none, SignalOrSleep::slept, {300ms}},
      {"a change already there", Event::change_before, SignalOrSleep::changed, {}},
      {"a change during the pause", Event::change_during, SignalOrSleep::changed, {}},
      {"the signal ends during the pause", Event::end_during, SignalOrSleep::closed, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::run_on_runtime([&]() -> boost::asio::awaitable<void> {
      testing::ManualClock clock;
      // Held by pointer so that a row can end the signal by destroying it while the subscription
      // lives on.
      auto signal = std::make_unique<async::Watch<std::uint64_t>>(0);
      auto subscription = signal->subscribe();
      // Sent after subscribing, so the subscription has not seen it yet and the wait must find it
      // at once.
      if (row.event == Event::change_before) signal->send(1);
      // The wait runs as a task of its own, because this coroutine has to move the clock or the
      // signal while the wait is pending.
      auto waiting = async::spawn(co_await boost::asio::this_coro::executor,
                                  page::wait_signal_or_sleep(subscription, clock, 300ms));
      // In real time: until the wait sleeps on the clock, or has ended.
      const auto real_wait = [](std::function<bool()> done) -> boost::asio::awaitable<bool> {
        // At most 5000 looks with a millisecond between them, so a wait that never ends fails the
        // test after some seconds and does not hang it.
        for (int i = 0; i < 5000; ++i) {
          if (done()) co_return true;
          co_await async::sleep_for(1ms);
        }
        co_return done();
      };
      Steps steps;
      if (row.event == Event::none) {
        // Here only the clock can end the wait. The moves are recorded, and a single one of 300ms
        // shows that the wait slept the whole pause in one piece.
        EXPECT_TRUE(co_await testing::drive_until(clock, [&] { return waiting.done(); }, &steps));
      } else {
        if (row.event != Event::change_before) {
          // The event must fall inside the pause. Without waiting for a sleeper, the change could
          // be sent before the task had started, and the row would test the same as change_before.
          // That row skips this step, since its wait may end without sleeping.
          EXPECT_TRUE(co_await real_wait([&] { return clock.sleepers() > 0; }));
          if (row.event == Event::change_during) signal->send(1);
          if (row.event == Event::end_during) signal.reset();
        }
        // The clock is not moved on this path, so the wait can end only through the signal, and
        // the steps stay empty.
        EXPECT_TRUE(co_await real_wait([&] { return waiting.done(); }));
      }
      if (!waiting.done()) {
        // Joining a wait that is still pending would block. The task also uses this coroutine's
        // subscription, so it is aborted and waited for before the locals go away.
        waiting.abort();
        co_await waiting.wait();
        ADD_FAILURE() << "the wait did not end";
        co_return;
      }
      EXPECT_EQ(co_await waiting.join(), row.expected);
      EXPECT_EQ(steps, row.steps);
      // A change taken is seen: the next wait does not count it again.
      EXPECT_FALSE(subscription.has_changed());
    });
  }
}

}  // namespace
}  // namespace qn
