// Starting, focusing and closing the app, its windows and points in them.
#include <gtest/gtest.h>

#include <set>

#include "worker/app.hpp"
#include "worker/apps.hpp"
#include "worker/elements.hpp"
#include "worker/model_support.hpp"

namespace qn::worker {
namespace {

using testing::app_fixture;
using testing::Json;
using testing::ModelWorker;

// Enough controls for a window to count as ready; the splash window below, with a single image, is
// not.
const Json kThree = Json::array({{{"role", "button"}, {"name", "a"}}, {{"role", "button"}, {"name", "b"}}, {{"role", "edit"}, {"name", "c"}}});

// Does not stop the test when the lookup fails: it records the failure and hands back an empty
// entry, so the caller's own check on start_app ends the test.
AppEntry pay(ModelWorker& m) {
  auto e = apps::find_app(m.worker(), "pay");
  EXPECT_TRUE(e) << (e ? "" : e.error().message);
  return e ? *e : AppEntry{};
}

TEST(StartApp, WaitsForAReadyWindowAndSaysSo) {
  // a splash window with too few controls comes first; the real one later
  Json f = app_fixture(kThree, {{"appear_ms", 1000}, {"minimized", true}});
  // The splash is there from the first poll on, so a start that took any window at all would
  // return it at 0 ms.
  f["apps"][0]["windows"].push_back({{"title", "Loading"}, {"rect", {0, 0, 50, 50}}, {"appear_ms", 0},
                                     {"tree", {{"role", "window"}, {"children", {{{"role", "image"}}}}}}});
  ModelWorker m(f);
  auto win = app::start_app(m.worker(), pay(m));
  ASSERT_TRUE(win) << win.error().message;
  EXPECT_EQ(win->title, "Pay");
  EXPECT_EQ(win->process, "C:\\Apps\\pay.exe");
  EXPECT_EQ(win->bounds, (Rect{100, 100, 400, 300}));
  EXPECT_EQ(m.events("restore").size(), 1u);  // found minimised, restored
  EXPECT_EQ(m.elapsed_ms(), 1000 + 300);       // polled every 200 ms, then the pause after the start
  // The time reported is that of the window's appearance, without the 300 ms pause that follows.
  EXPECT_EQ(m.err, "Pay started (pid 4000), window \"Pay\" after 1000 ms\n");
  const auto windows = app::list_windows(m.worker());
  // The splash was passed over as the app window but still belongs to the app, so it is listed
  // after "Pay".
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].title, "Pay");  // the app window first
}

// The window would come at 31 s, one second after the wait ends. The start must then clean up
// after itself: the process is ended and the worker holds no app, so later calls answer "no app is
// open".
TEST(StartApp, NoWindowWithinTheWaitEndsTheStartedProcess) {
  Json f = app_fixture(kThree, {{"appear_ms", 31000}});
  ModelWorker m(f);
  auto win = app::start_app(m.worker(), pay(m));
  ASSERT_FALSE(win);
  EXPECT_EQ(win.error(), Failure::fail("Pay showed no window within 30s"));
  EXPECT_FALSE(m.model().process_running(4000));
  EXPECT_FALSE(m.worker().app.app);
  EXPECT_EQ(app::app_window(m.worker()).error(), Failure::error("no app is open"));
}

// Both processes run the same program, but only pid 77 shares the worker's session, so the message
// names that one.
TEST(StartApp, ACopyThePersonRunsIsNeverEnded) {
  Json f = app_fixture(kThree);
  f["processes"] = {{{"pid", 77}, {"path", "C:\\Apps\\pay.exe"}, {"windows", {{{"title", "My own Pay"}}}}},
                    {{"pid", 78}, {"session", 2}, {"path", "C:\\Apps\\pay.exe"}}};
  ModelWorker m(f);
  auto win = app::start_app(m.worker(), pay(m));
  ASSERT_FALSE(win);
  EXPECT_EQ(win.error(), Failure::fail("Pay is already running (pid 77); close it first"));
  EXPECT_TRUE(m.model().process_running(77));
  // Neither event may appear: the check for a running copy comes before anything is started or
  // ended.
  EXPECT_TRUE(m.events("terminate").empty());
  EXPECT_TRUE(m.events("launch").empty());
}

TEST(StartApp, CopiesInOtherSessionsDoNotCountAndOwnCopiesAreReplaced) {
  Json f = app_fixture(kThree);
  f["processes"] = {{{"pid", 78}, {"session", 2}, {"path", "C:\\Apps\\pay.exe"}}};
  // Makes the polite close useless, so that the second start has to end the process itself.
  f["apps"][0]["windows"][0]["ignores_close"] = true;
  ModelWorker m(f);
  auto first = app::start_app(m.worker(), pay(m));
  ASSERT_TRUE(first) << first.error().message;
  // a second start closes the first copy (it ignores the close and is ended
  // after three seconds), then starts a new one
  const long t0 = m.elapsed_ms();
  auto second = app::start_app(m.worker(), pay(m));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_GE(m.elapsed_ms() - t0, 3000);
  EXPECT_FALSE(m.model().process_running(4000));
  // The model numbers started processes from 4000, so 4001 is the new copy. Pid 78, in another
  // session, neither blocks the start nor is ended by it.
  EXPECT_TRUE(m.model().process_running(4001));
  EXPECT_TRUE(m.model().process_running(78));
}

// Variables are dropped by name, regardless of case, as the lower-case quarnel_secret_pin shows.
// The QUARNEL_ prefix alone is no reason to drop one: the server URL still reaches the app.
TEST(StartApp, StartedAppsGetNoSecrets) {
  Json f = app_fixture(kThree);
  f["env"] = {{"USERNAME", "ada"},
              {"PATH", "/bin"},
              {"QUARNEL_SECRET_CARD", "4111"},
              {"quarnel_secret_pin", "1"},
              {"QUARNEL_ENROLLMENT_TOKEN", "qet_x"},
              {"QUARNEL_PAIRING_CODE", "qpc_x"},
              {"QUARNEL_DESKTOP_PASSWORD", "pw"},
              {"QUARNEL_HELPER_TOKEN", "qht_x"},
              {"QUARNEL_SERVER_URL", "https://q.example"}};
  ModelWorker m(f);
  ASSERT_TRUE(app::start_app(m.worker(), pay(m)));
  auto launches = m.events("launch");
  ASSERT_EQ(launches.size(), 1u);
  // The event lists the names only, in sorted order.
  EXPECT_EQ(launches[0]["env"], (Json{"PATH", "QUARNEL_SERVER_URL", "USERNAME"}));
}

TEST(StartApp, LaunchFailuresAndPackagedApps) {
  Json f = app_fixture(kThree);
  f["apps"][0]["launch_fails"] = "Access is denied.";
  // The packaged app is found by its display name, and its parsing name equals the app_id of the
  // entry below, which ties the launch to that app's windows.
  f["packaged"] = {{{"display_name", "Calculator"}, {"parsing_name", "Calc_8wekyb!App"}}};
  f["apps"].push_back({{"app_id", "Calc_8wekyb!App"},
                       {"path", "C:\\Program Files\\WindowsApps\\Calc_1.0_x64__8wekyb\\calc.exe"},
                       {"windows", {{{"title", "Calculator"}, {"tree", {{"children", kThree}}}}}}});
  ModelWorker m(f);
  EXPECT_EQ(app::start_app(m.worker(), pay(m)).error(), Failure::fail("starting C:\\Apps\\pay.exe: Access is denied."));
  auto calc = apps::find_app(m.worker(), "calculator");
  ASSERT_TRUE(calc);
  // The failed start before this must leave nothing behind that would block another one in the
  // same worker.
  auto win = app::start_app(m.worker(), *calc);
  ASSERT_TRUE(win) << win.error().message;
  EXPECT_EQ(win->title, "Calculator");
}

// A packaged app's folder matches its identity by name and publisher, with version and
// architecture left out: Calc_1.0_x64__8wekyb gives Calc and 8wekyb, as does Calc_8wekyb!App. A
// different publisher or a plain Calc folder does not match.
TEST(AppWindows, PackagedTargetsAndImeWindows) {
  EXPECT_TRUE(app::same_target("C:\\Program Files\\WindowsApps\\Calc_1.0_x64__8wekyb\\calc.exe", "Calc_8wekyb!App"));
  EXPECT_FALSE(app::same_target("C:\\Program Files\\Calc\\calc.exe", "Calc_8wekyb!App"));
  EXPECT_FALSE(app::same_target("C:\\Program Files\\WindowsApps\\Calc_1.0_x64__other\\calc.exe", "Calc_8wekyb!App"));
  AppEntry exe;
  exe.launch = ExeLaunch{"C:\\Apps\\pay.exe", {}, std::nullopt};
  AppEntry packaged;
  packaged.launch = PackagedLaunch{"Calc_8wekyb!App"};
  // `own` holds the processes known to be the app's. For an ordinary program that set alone
  // decides, and an equal path counts for nothing. A packaged app is also recognised by its
  // identity, in any case, or by its package folder, even while the set is empty. Input-method
  // windows are refused although their process is in the set, and pid 0 never matches.
  struct Case {
    const char* what;
    const AppEntry* entry;
    std::set<std::uint32_t> own;
    std::uint32_t pid;
    std::string path;
    std::string class_name;
    std::optional<std::string> app_id;
    bool belongs;
  };
  const std::vector<Case> cases = {
      {"a window of one of the app's processes", &exe, {9}, 9, "C:\\other.exe", "X", std::nullopt, true},
      {"the same program run by the person", &exe, {9}, 12, "c:\\apps\\PAY.exe", "X", std::nullopt, false},
      {"the same program before the start", &exe, {}, 9, "C:\\Apps\\pay.exe", "X", std::nullopt, false},
      {"an input-method window of the app's process", &exe, {9}, 9, "C:\\Apps\\pay.exe", "MSCTFIME UI", std::nullopt, false},
      {"an IME window", &exe, {9}, 9, "C:\\Apps\\pay.exe", "IME", std::nullopt, false},
      {"a window whose process is not known", &exe, {9}, 0, "", "X", std::nullopt, false},
      {"a packaged app's identity", &packaged, {}, 30, "C:\\x.exe", "X", "calc_8WEKYB!app", true},
      {"a process of the package's folder", &packaged, {}, 30,
       "C:\\Program Files\\WindowsApps\\Calc_1.0_x64__8wekyb\\calc.exe", "X", std::nullopt, true},
      {"a packaged app's own process", &packaged, {30}, 30, "C:\\x.exe", "X", std::nullopt, true},
      {"another program beside a packaged app", &packaged, {}, 30, "C:\\x.exe", "X", "Other!App", false},
  };
  for (const auto& c : cases) {
    backend::WindowFacts w;
    w.process_id = c.pid;
    w.process_path = c.path;
    w.class_name = c.class_name;
    w.app_id = c.app_id;
    EXPECT_EQ(app::belongs_to_app(*c.entry, c.own, w), c.belongs) << c.what;
  }
}

// The app is what the worker started: the started process, what it starts,
// and what a launcher leaves behind. A copy of the same program that the
// person starts while the app is open is never taken for it: its windows are
// not listed, not chosen, not focused, and closing the app leaves it running.
TEST(AppProcesses, OnlyWhatTheWorkerStartedIsTheApp) {
  // The same window serves the app, the launcher's child and the person's copy, so title, class
  // and controls cannot tell them apart; only the process can.
  const Json pay_window = app_fixture(kThree)["apps"][0]["windows"][0];
  const Json helper_window = {{"title", "Pay helper"}, {"rect", {600, 100, 200, 100}}};
  struct Case {
    const char* what;
    Json app;                               // the fixture's app entry, beside its path
    std::vector<std::uint32_t> processes;   // the app's processes once it is up
    std::vector<std::string> titles;        // its windows, the app window first
  };
  // In the launcher case the first process, 4000, is gone by the time the window shows, so the app
  // must be followed to its child 4200.
  const std::vector<Case> cases = {
      {"the started process", {{"windows", {pay_window}}}, {4000}, {"Pay"}},
      {"a child the app starts, another program with a window of its own",
       {{"windows", {pay_window}},
        {"children", {{{"pid", 4100}, {"path", "C:\\Apps\\helper.exe"}, {"windows", {helper_window}},
                       {"children", {{{"pid", 4101}, {"path", "C:\\Apps\\helper.exe"}}}}}}}},
       {4000, 4100, 4101},
       {"Pay", "Pay helper"}},
      {"a launcher that starts the program and ends",
       {{"launcher_exits", true},
        {"children", {{{"pid", 4200}, {"path", "C:\\Apps\\pay.exe"}, {"windows", {pay_window}}}}}},
       {4200},
       {"Pay"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json f = app_fixture(kThree);
    Json app = c.app;
    app["path"] = "C:\\Apps\\pay.exe";
    f["apps"][0] = app;
    ModelWorker m(f);
    auto& d = m.model();
    auto win = app::start_app(m.worker(), pay(m));
    ASSERT_TRUE(win) << win.error().message;
    EXPECT_EQ(win->title, "Pay");

    // The person starts the same program: a window of the same title and
    // class, in front of the app's.
    Json own_copy = pay_window;
    own_copy["foreground"] = true;
    // Started through the model and not by the worker, so nothing links this process to the app
    // but its path.
    const std::uint32_t person = d.start_process({{"pid", 90}, {"path", "C:\\Apps\\pay.exe"}, {"windows", {own_copy}}});
    const auto person_window = d.foreground();
    ASSERT_TRUE(person_window);

    const auto& own = app::app_processes(m.worker());
    // The pids are compared in order, so the cases list them ascending.
    EXPECT_EQ(std::vector<std::uint32_t>(own.begin(), own.end()), c.processes);
    std::vector<std::string> titles;
    for (const auto& w : app::list_windows(m.worker())) {
      titles.push_back(w.title);
      EXPECT_NE(w.process_id, person);
    }
    EXPECT_EQ(titles, c.titles);
    auto chosen = app::app_window(m.worker());
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_NE(chosen->id, *person_window);
    EXPECT_NE(chosen->process_id, person);
    // The window is in fact open, but one that is not the app's is answered like a closed one.
    EXPECT_EQ(app::focus_window(m.worker(), *person_window).error(), Failure::fail("the window is no longer open"));
    // Input goes to the app's window: it is brought to the front first.
    ASSERT_TRUE(app::focus_window(m.worker(), chosen->id));
    EXPECT_EQ(d.foreground(), chosen->id);

    app::close_app(m.worker());
    for (std::uint32_t p : c.processes) EXPECT_FALSE(d.process_running(p)) << p;
    EXPECT_TRUE(d.process_running(person));
    // A running process is not enough: its window must not have been asked to close either.
    auto still = d.window_facts(*person_window);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->process_id, person);
    for (const auto& e : m.events("terminate")) EXPECT_NE(e["pid"], person);
    EXPECT_TRUE(app::app_processes(m.worker()).empty());
  }
}

// Two models are used: m, where the app can come to the front, and m2, where another program holds
// the foreground for good.
TEST(Focus, MenusLockAndForeground) {
  Json f = app_fixture(kThree);
  f["processes"] = {{{"pid", 50},
                     {"path", "C:\\Other\\other.exe"},
                     {"windows", {{{"title", ""}, {"menu", true}, {"rect", {0, 0, 100, 100}}}}}}};
  ModelWorker m(f);
  ASSERT_TRUE(app::start_app(m.worker(), pay(m)));
  auto& d = m.model();
  const auto pay_window = *d.window_by_title("Pay");
  // Relies on the model listing the other program's menu last.
  const auto other_menu = d.windows().back();

  // another program's menu in front: the app is activated, not the menu kept
  d.set_foreground(other_menu);
  // The start may have activated the window already, so only the difference counts.
  const auto activations = m.events("activate").size();
  ASSERT_TRUE(app::focus_window(m.worker(), pay_window));
  EXPECT_EQ(m.events("activate").size(), activations + 1);
  EXPECT_EQ(d.foreground(), pay_window);

  // the foreground cannot be taken
  Json locked = app_fixture(kThree);
  locked["foreground_locked"] = true;
  locked["processes"] = {{{"pid", 51}, {"path", "C:\\Other\\editor.exe"}, {"windows", {{{"title", "Editor"}, {"foreground", true}}}}}};
  ModelWorker m2(locked);
  ASSERT_TRUE(app::start_app(m2.worker(), pay(m2)));
  // Being unable to take the foreground does not fail the start; it is only reported, on the first
  // line of the output.
  EXPECT_EQ(m2.err.substr(0, m2.err.find('\n')),
            "Pay: the app did not come to the foreground; \"Editor\" (C:\\Other\\editor.exe) has the input");
  const long t0 = m2.elapsed_ms();
  auto r = app::focus_window(m2.worker(), *m2.model().window_by_title("Pay"));
  EXPECT_EQ(r.error().kind, Failure::Kind::error);
  // focus_window keeps trying for one second before it gives up.
  EXPECT_EQ(m2.elapsed_ms() - t0, 1000);

  d.set_screen_locked(true);
  EXPECT_EQ(app::focus_window(m.worker(), pay_window).error(),
            Failure::error("the desktop is locked or shows the secure desktop; input is not possible"));
  // The same call works again after the unlock, so the refusal leaves no lasting state behind.
  d.set_screen_locked(false);
  EXPECT_TRUE(app::focus_window(m.worker(), pay_window));
  EXPECT_EQ(app::focus_window(m.worker(), other_menu).error(), Failure::fail("the window is no longer open"));
}

// Activating the main window would dismiss an open menu, so a request to focus "Pay" must leave
// the foreground alone while the app's own menu has it.
TEST(Focus, TheAppsOwnMenuStaysOpen) {
  Json f = app_fixture(kThree);
  f["apps"][0]["windows"].push_back({{"title", ""}, {"menu", true}, {"rect", {120, 120, 80, 100}}});
  ModelWorker m(f);
  ASSERT_TRUE(app::start_app(m.worker(), pay(m)));
  auto& d = m.model();
  backend::WindowId menu = 0;
  // The menu has an empty title, so it is found by its flag instead.
  for (auto id : d.windows()) {
    auto facts = d.window_facts(id);
    if (facts && facts->menu) menu = id;
  }
  ASSERT_NE(menu, 0u);
  d.set_foreground(menu);
  const auto activations = m.events("activate").size();
  ASSERT_TRUE(app::focus_window(m.worker(), *d.window_by_title("Pay")));
  EXPECT_EQ(m.events("activate").size(), activations);  // nothing touched
  // The menu, and not the requested window, is now the current one.
  EXPECT_EQ(m.worker().app.current_window, menu);
}

TEST(PointInWindow, InsideAndOutside) {
  backend::WindowFacts w;
  // A negative left edge, as on a monitor left of the main one, checks that the window's origin is
  // added and that negative screen coordinates are accepted.
  w.rect = backend::Box{-100, 50, 200, 100};
  // `message` is compared only in the cases without a point.
  struct Case {
    double x, y;
    std::optional<std::pair<int, int>> point;
    std::string message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Points are relative to the window and lose their fraction: (10.9, 20.5) becomes (10, 20), then
  // -100 + 10 = -90 and 50 + 20 = 70. The width is exclusive, so 199 is the last column and 200 is
  // outside. Infinity has to be refused before the conversion, since turning it into an int is
  // undefined.
  const std::vector<Case> cases = {
      {0, 0, std::pair{-100, 50}, ""},
      {10.9, 20.5, std::pair{-90, 70}, ""},
      {200, 5, std::nullopt, "(200, 5) is outside the window (200\u00d7100)"},
      {5, -0.5, std::nullopt, "(5, -0.5) is outside the window (200\u00d7100)"},
      {inf, 5, std::nullopt, "(inf, 5) is outside the window (200\u00d7100)"},
  };
  for (const auto& c : cases) {
    auto r = app::point_in_window(w, c.x, c.y);
    if (c.point) {
      ASSERT_TRUE(r) << c.x;
      EXPECT_EQ(r->first, c.point->first);
      EXPECT_EQ(r->second, c.point->second);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Failure::error(c.message));
    }
  }
}

TEST(CloseApp, ClosesWindowsAndIsHarmlessTwice) {
  ModelWorker m(app_fixture(kThree));
  ASSERT_TRUE(app::start_app(m.worker(), pay(m)));
  app::close_app(m.worker());
  EXPECT_EQ(m.events("post_close").size(), 1u);
  EXPECT_FALSE(m.model().process_running(4000));
  EXPECT_TRUE(app::list_windows(m.worker()).empty());
  // With no app left, the second call has nothing to close, so the count of close requests stays
  // at 1.
  app::close_app(m.worker());
  EXPECT_EQ(m.events("post_close").size(), 1u);
}

}  // namespace
}  // namespace qn::worker
