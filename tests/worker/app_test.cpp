// Starting, focusing and closing the app, its windows and points in them.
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

const Json kThree = Json::array({{{"role", "button"}, {"name", "a"}}, {{"role", "button"}, {"name", "b"}}, {{"role", "edit"}, {"name", "c"}}});

AppEntry pay(ModelWorker& m) {
  auto e = apps::find_app(m.worker(), "pay");
  EXPECT_TRUE(e) << (e ? "" : e.error().message);
  return e ? *e : AppEntry{};
}

TEST(StartApp, WaitsForAReadyWindowAndSaysSo) {
  // a splash window with too few controls comes first; the real one later
  Json f = app_fixture(kThree, {{"appear_ms", 1000}, {"minimized", true}});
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
  EXPECT_EQ(m.err, "Pay started (pid 4000), window \"Pay\" after 1000 ms\n");
  const auto windows = app::list_windows(m.worker());
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].title, "Pay");  // the app window first
}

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

TEST(StartApp, ACopyThePersonRunsIsNeverEnded) {
  Json f = app_fixture(kThree);
  f["processes"] = {{{"pid", 77}, {"path", "C:\\Apps\\pay.exe"}, {"windows", {{{"title", "My own Pay"}}}}},
                    {{"pid", 78}, {"session", 2}, {"path", "C:\\Apps\\pay.exe"}}};
  ModelWorker m(f);
  auto win = app::start_app(m.worker(), pay(m));
  ASSERT_FALSE(win);
  EXPECT_EQ(win.error(), Failure::fail("Pay is already running (pid 77); close it first"));
  EXPECT_TRUE(m.model().process_running(77));
  EXPECT_TRUE(m.events("terminate").empty());
  EXPECT_TRUE(m.events("launch").empty());
}

TEST(StartApp, CopiesInOtherSessionsDoNotCountAndOwnCopiesAreReplaced) {
  Json f = app_fixture(kThree);
  f["processes"] = {{{"pid", 78}, {"session", 2}, {"path", "C:\\Apps\\pay.exe"}}};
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
  EXPECT_TRUE(m.model().process_running(4001));
  EXPECT_TRUE(m.model().process_running(78));
}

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
  EXPECT_EQ(launches[0]["env"], (Json{"PATH", "QUARNEL_SERVER_URL", "USERNAME"}));
}

TEST(StartApp, LaunchFailuresAndPackagedApps) {
  Json f = app_fixture(kThree);
  f["apps"][0]["launch_fails"] = "Access is denied.";
  f["packaged"] = {{{"display_name", "Calculator"}, {"parsing_name", "Calc_8wekyb!App"}}};
  f["apps"].push_back({{"app_id", "Calc_8wekyb!App"},
                       {"path", "C:\\Program Files\\WindowsApps\\Calc_1.0_x64__8wekyb\\calc.exe"},
                       {"windows", {{{"title", "Calculator"}, {"tree", {{"children", kThree}}}}}}});
  ModelWorker m(f);
  EXPECT_EQ(app::start_app(m.worker(), pay(m)).error(), Failure::fail("starting C:\\Apps\\pay.exe: Access is denied."));
  auto calc = apps::find_app(m.worker(), "calculator");
  ASSERT_TRUE(calc);
  auto win = app::start_app(m.worker(), *calc);
  ASSERT_TRUE(win) << win.error().message;
  EXPECT_EQ(win->title, "Calculator");
}

TEST(AppWindows, PackagedTargetsAndImeWindows) {
  EXPECT_TRUE(app::same_target("C:\\Program Files\\WindowsApps\\Calc_1.0_x64__8wekyb\\calc.exe", "Calc_8wekyb!App"));
  EXPECT_FALSE(app::same_target("C:\\Program Files\\Calc\\calc.exe", "Calc_8wekyb!App"));
  EXPECT_FALSE(app::same_target("C:\\Program Files\\WindowsApps\\Calc_1.0_x64__other\\calc.exe", "Calc_8wekyb!App"));
  AppEntry exe;
  exe.launch = ExeLaunch{"C:\\Apps\\pay.exe", {}, std::nullopt};
  backend::WindowFacts w;
  w.process_path = "c:\\apps\\PAY.exe";
  w.process_id = 9;
  EXPECT_TRUE(app::belongs_to_app(exe, std::nullopt, w));
  w.class_name = "MSCTFIME UI";
  EXPECT_FALSE(app::belongs_to_app(exe, std::nullopt, w));
  w.class_name = "X";
  w.process_path = "C:\\other.exe";
  EXPECT_TRUE(app::belongs_to_app(exe, 9u, w));  // the started process's own window
  AppEntry packaged;
  packaged.launch = PackagedLaunch{"Calc_8wekyb!App"};
  w.app_id = "calc_8WEKYB!app";
  EXPECT_TRUE(app::belongs_to_app(packaged, 9u, w));
}

TEST(Focus, MenusLockAndForeground) {
  Json f = app_fixture(kThree);
  f["processes"] = {{{"pid", 50},
                     {"path", "C:\\Other\\other.exe"},
                     {"windows", {{{"title", ""}, {"class", "#32768"}, {"rect", {0, 0, 100, 100}}}}}}};
  ModelWorker m(f);
  ASSERT_TRUE(app::start_app(m.worker(), pay(m)));
  auto& d = m.model();
  const auto pay_window = *d.window_by_title("Pay");
  const auto other_menu = d.windows().back();

  // another program's menu in front: the app is activated, not the menu kept
  d.set_foreground(other_menu);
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
  EXPECT_EQ(m2.err.substr(0, m2.err.find('\n')),
            "Pay: the app did not come to the foreground; \"Editor\" (C:\\Other\\editor.exe) has the input");
  const long t0 = m2.elapsed_ms();
  auto r = app::focus_window(m2.worker(), *m2.model().window_by_title("Pay"));
  EXPECT_EQ(r.error().kind, Failure::Kind::error);
  EXPECT_EQ(m2.elapsed_ms() - t0, 1000);

  d.set_input_desktop("Winlogon");
  EXPECT_EQ(app::focus_window(m.worker(), pay_window).error(),
            Failure::error("the desktop is locked or shows the secure desktop; input is not possible"));
  d.set_input_desktop("DEFAULT");
  EXPECT_TRUE(app::focus_window(m.worker(), pay_window));
  EXPECT_EQ(app::focus_window(m.worker(), other_menu).error(), Failure::fail("the window is no longer open"));
}

TEST(Focus, TheAppsOwnMenuStaysOpen) {
  Json f = app_fixture(kThree);
  f["apps"][0]["windows"].push_back({{"title", ""}, {"class", "#32768"}, {"rect", {120, 120, 80, 100}}});
  ModelWorker m(f);
  ASSERT_TRUE(app::start_app(m.worker(), pay(m)));
  auto& d = m.model();
  backend::WindowId menu = 0;
  for (auto id : d.windows()) {
    auto facts = d.window_facts(id);
    if (facts && facts->class_name == "#32768") menu = id;
  }
  ASSERT_NE(menu, 0u);
  d.set_foreground(menu);
  const auto activations = m.events("activate").size();
  ASSERT_TRUE(app::focus_window(m.worker(), *d.window_by_title("Pay")));
  EXPECT_EQ(m.events("activate").size(), activations);  // nothing touched
  EXPECT_EQ(m.worker().app.current_window, menu);
}

TEST(PointInWindow, InsideAndOutside) {
  backend::WindowFacts w;
  w.rect = backend::Box{-100, 50, 200, 100};
  struct Case {
    double x, y;
    std::optional<std::pair<int, int>> point;
    std::string message;
  };
  const double inf = std::numeric_limits<double>::infinity();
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
  app::close_app(m.worker());
  EXPECT_EQ(m.events("post_close").size(), 1u);
}

}  // namespace
}  // namespace qn::worker
