// Key chords, typing, clicks and drags, as the model desktop records them;
// input goes only to the open app.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "worker/app.hpp"
#include "worker/apps.hpp"
#include "worker/input.hpp"
#include "worker/input_hook.hpp"
#include "worker/model_support.hpp"

namespace qn::worker {
namespace {

using testing::app_fixture;
using testing::InputHook;
using testing::Json;
using testing::ModelWorker;

const Json kControls = Json::array({{{"role", "button"}, {"name", "a"}}, {{"role", "button"}, {"name", "b"}},
                                    {{"role", "edit"}, {"name", "c"}, {"value", ""}, {"focused", true}}});

// A worker with the app "Pay" open and in front: its window at (100, 100),
// 400 x 300; `extra` adds keys to the desktop's fixture. The model's clock
// has run while the app started: `t0` is when it stood ready.
struct AppOpen : ModelWorker {
  long t0 = 0;
  explicit AppOpen(const Json& extra = Json::object()) : ModelWorker(fixture(extra)) {
    auto entry = apps::find_app(worker(), "pay");
    EXPECT_TRUE(entry);
    if (entry) {
      EXPECT_TRUE(app::start_app(worker(), *entry));
    }
    t0 = elapsed_ms();
  }
  static Json fixture(const Json& extra) {
    Json f = app_fixture(kControls);
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
  }
  std::uint32_t app_pid() { return *worker().app.process_id; }
};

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
    AppOpen m;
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
  AppOpen m;
  ASSERT_TRUE(input::type_text(m.worker(), std::string(40, 'x')));
  EXPECT_EQ(m.events("char_down").size(), 40u);
  EXPECT_EQ(m.elapsed_ms() - m.t0, 10);  // two batches (64 and 16 events), 5 ms after each

  AppOpen lines;
  ASSERT_TRUE(input::type_text(lines.worker(), "a\r\nb\tc\xF0\x9F\x98\x80"));
  EXPECT_EQ(events_text(lines), "c97 +13 -13 c98 c9 c99 c55357 c56832");
  ModelWorker empty(Json::object());
  ASSERT_TRUE(input::type_text(empty.worker(), ""));
  EXPECT_TRUE(empty.all_events().empty());
  EXPECT_EQ(empty.elapsed_ms(), 0);
}

TEST(Input, ClicksAndDrags) {
  AppOpen m(Json{{"double_click_ms", 800}});
  ASSERT_TRUE(input::click(m.worker(), 105, 106, 2));
  EXPECT_EQ(m.events("mouse_down").size(), 2u);
  EXPECT_EQ(m.elapsed_ms() - m.t0, 125);  // min(800, 500) / 4 between the clicks

  AppOpen d;
  ASSERT_TRUE(input::drag(d.worker(), 110, 110, 107, 117));
  auto moves = d.events("move");
  ASSERT_EQ(moves.size(), 21u);
  EXPECT_EQ(moves[1]["x"], 110);  // -3 * 1 / 20 truncates to 0
  EXPECT_EQ(moves[1]["y"], 110);
  EXPECT_EQ(moves[10]["x"], 109);
  EXPECT_EQ(moves[10]["y"], 113);
  EXPECT_EQ(moves[20]["x"], 107);
  EXPECT_EQ(moves[20]["y"], 117);
  EXPECT_EQ(d.events("mouse_up").size(), 1u);
  EXPECT_EQ(d.elapsed_ms() - d.t0, 300);

  AppOpen locked(Json{{"cursor_fails", true}});
  EXPECT_EQ(input::click(locked.worker(), 101, 101, 1).error(), Failure::error("Access is denied."));
  EXPECT_TRUE(locked.events("mouse_down").empty());
}

TEST(Input, AChordCutShortReleasesWhatWentDown) {
  // two of the six events go through: Ctrl and Shift are down
  AppOpen m(Json{{"block_input_after", 2}});
  auto r = input::press(m.worker(), "Control+A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::error("input was blocked (2 of 6 events sent): Access is denied."));
  EXPECT_TRUE(m.model().keys_down().empty());
  EXPECT_EQ(events_text(m), "+17 +16 -16 -17");

  AppOpen typing(Json{{"block_input_after", 3}});
  r = input::type_text(typing.worker(), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::error("input was blocked (3 of 6 events sent): Access is denied."));
  EXPECT_EQ(typing.events("char_up").size(), 2u);  // "a" up and the release of "b"
}

// The worker over the same model desktop with an input whose first batch is
// followed by `then` (something another program does).
struct Hooked {
  InputHook input;
  Worker w;
  Hooked(AppOpen& m, std::function<void()> then)
      : input(m.model(), std::move(then)), w(InputHook::with(m.model().desktop(), input)) {
    w.app = m.worker().app;
  }
};

// The window shown on the model's screen of a process.
backend::WindowId window_of(qn::testing::ModelDesktop& d, std::uint32_t pid) {
  for (auto id : d.stacking()) {
    if (auto f = d.window_facts(id); f && f->process_id == pid) return id;
  }
  ADD_FAILURE() << "no window of process " << pid;
  return 0;
}

std::string hex(backend::WindowId id) { return fmt::format("{:#x}", id); }

const Json kChat = Json::array(
    {{{"pid", 77}, {"path", "C:\\Apps\\chat.exe"}, {"windows", {{{"title", "Chat"}, {"rect", {600, 100, 200, 200}}}}}}});

TEST(Input, KeysGoOnlyWhileTheAppHasTheFocus) {
  struct Case {
    std::string what;
    // What happens on the desktop before the call, and after its first batch.
    std::function<void(AppOpen&)> before;
    std::function<std::string(AppOpen&)> after_first;  // the failure it brings, if any
    std::string keys;                                  // a chord to press, else 100 characters are typed
    std::size_t typed;
    int batches;
  };
  const std::vector<Case> cases = {
      {"another program takes the focus after the first batch", nullptr,
       [](AppOpen& m) {
         m.model().set_keyboard_focus(m.model().window_by_title("Chat"));
         return std::string(
             "typing stopped: the focus moved to \"Chat\" (C:\\Apps\\chat.exe, another program's window)");
       },
       "", 32, 1},
      {"a pop-up of another program without a title takes it", nullptr,
       [](AppOpen& m) {
         const auto pid = m.model().start_process(
             {{"pid", 78}, {"path", "C:\\Apps\\notify.exe"}, {"windows", {{{"popup", true}, {"rect", {0, 0, 50, 50}}}}}});
         const auto popup = window_of(m.model(), pid);
         m.model().set_keyboard_focus(popup);
         return "typing stopped: the focus moved to window " + hex(popup) +
                " (C:\\Apps\\notify.exe, another program's window)";
       },
       "", 32, 1},
      {"keys go to no window", nullptr,
       [](AppOpen& m) {
         m.model().set_foreground(std::nullopt);
         return std::string("typing stopped: no window has the keyboard focus");
       },
       "", 32, 1},
      {"a window the app opened takes it: the text goes on", nullptr,
       [](AppOpen& m) {
         const auto pid = m.model().start_process(
             {{"pid", 79}, {"parent", m.app_pid()}, {"path", "C:\\Apps\\pay.exe"}, {"windows", {{{"title", "Details"}}}}});
         m.model().set_keyboard_focus(window_of(m.model(), pid));
         return std::string();
       },
       "", 100, 4},
      {"a chord while another program holds the focus",
       [](AppOpen& m) { m.model().set_keyboard_focus(m.model().window_by_title("Chat")); },
       [](AppOpen&) {
         return std::string(
             "typing stopped: the focus moved to \"Chat\" (C:\\Apps\\chat.exe, another program's window)");
       },
       "Control+a", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppOpen m(Json{{"processes", kChat}});
    std::string failure;
    Hooked h(m, [&] { failure = c.after_first(m); });
    if (c.before) {
      c.before(m);
      failure = c.after_first(m);
    }
    auto r = c.keys.empty() ? input::type_text(h.w, std::string(100, 'x')) : input::press(h.w, c.keys);
    if (failure.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Failure::error(failure));
    }
    EXPECT_EQ(m.events("char_down").size(), c.typed);
    EXPECT_EQ(h.input.batches(), c.batches);
    if (!c.keys.empty()) {
      EXPECT_TRUE(m.events("key_down").empty());
    }
    // Every event went while the display was held, and it is held no longer.
    EXPECT_EQ(m.model().inputs_outside_hold(), 0);
    EXPECT_FALSE(m.model().display_held());
  }

  // With no app open, keys go nowhere.
  ModelWorker none(Json{{"processes", kChat}});
  none.model().set_foreground(none.model().window_by_title("Chat"));
  for (const auto& r : {input::type_text(none.worker(), "secret"), input::press(none.worker(), "Enter")}) {
    EXPECT_EQ(r.error(), Failure::error("typing stopped: no app is open"));
  }
  EXPECT_TRUE(none.events("char_down").empty());
  EXPECT_TRUE(none.events("key_down").empty());
}

TEST(Input, PressesGoOnlyWhereTheAppIsOnTop) {
  struct Case {
    std::string what;
    std::function<void(AppOpen&)> before;  // what another program shows first
    bool drag;
    std::int32_t x, y;  // the click, or the end of a drag from (110, 110)
    std::string failure;  // "" when the press goes; "#" stands for the covering window's id
    std::size_t presses;
  };
  auto starts = [](Json window, std::uint32_t parent = 0) {
    return [window, parent](AppOpen& m) {
      Json p = {{"pid", 90}, {"path", "C:\\Apps\\other.exe"}, {"windows", {window}}};
      if (parent != 0) p["parent"] = parent;
      if (parent == 1) p["parent"] = m.app_pid();
      m.model().start_process(p);
    };
  };
  const Json chat = {{"title", "Chat"}, {"rect", {300, 300, 200, 200}}};
  const Json tooltip = {{"popup", true}, {"rect", {300, 300, 60, 20}}};
  const std::string covered_by_chat = " is covered by \"Chat\" (C:\\Apps\\other.exe, another program's window)";
  const std::vector<Case> cases = {
      {"a point of the app's window", nullptr, false, 150, 150, "", 1},
      {"another program's window over the point", starts(chat), false, 310, 310,
       "click refused: (310, 310)" + covered_by_chat, 0},
      {"another program's pop-up over the point", starts(tooltip), false, 310, 310,
       "click refused: (310, 310) is covered by window # (C:\\Apps\\other.exe, another program's window)", 0},
      {"the app's own pop-up over the point", starts(tooltip, 1), false, 310, 310, "", 1},
      {"another program's window beside the point", starts(chat), false, 290, 290, "", 1},
      {"a point on no window", nullptr, false, 50, 50, "click refused: (50, 50) is on no window of the app", 0},
      {"a drag onto another program's window", starts(chat), true, 310, 310,
       "drag refused: (310, 310)" + covered_by_chat, 0},
      {"a drag within the app", starts(chat), true, 290, 290, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppOpen m;
    if (c.before) c.before(m);
    auto r = c.drag ? input::drag(m.worker(), 110, 110, c.x, c.y) : input::click(m.worker(), c.x, c.y, 1);
    if (c.failure.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      std::string want = c.failure;
      if (auto at = want.find('#'); at != std::string::npos) want.replace(at, 1, hex(window_of(m.model(), 90)));
      EXPECT_EQ(r.error(), Failure::error(want));
    }
    EXPECT_EQ(m.events("mouse_down").size(), c.presses);
    EXPECT_EQ(m.events("mouse_up").size(), c.presses);
    EXPECT_EQ(m.model().inputs_outside_hold(), 0);
  }

  // A window that comes over the end while the button is down: the button
  // goes up where the drag began, not over that window.
  AppOpen m;
  Hooked h(m, [&] { starts(chat)(m); });
  auto r = input::drag(h.w, 110, 110, 310, 310);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::error("drag refused: (310, 310)" + covered_by_chat));
  const auto ups = m.events("mouse_up");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["x"], 110);
  EXPECT_EQ(ups[0]["y"], 110);
  EXPECT_FALSE(m.model().display_held());

  // With no app open, no click is made.
  ModelWorker none(Json{{"processes", kChat}});
  EXPECT_EQ(input::click(none.worker(), 610, 110, 1).error(), Failure::error("click refused: no app is open"));
  EXPECT_TRUE(none.events("mouse_down").empty());
}

}  // namespace
}  // namespace qn::worker
