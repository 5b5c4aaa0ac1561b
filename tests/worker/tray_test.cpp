// The tray icon's thread, tooltip, menu and the state it shares with the
// request thread.
#include <gtest/gtest.h>

#include "worker/model_support.hpp"
#include "worker/tray.hpp"

namespace qn::worker {
namespace {

using testing::Json;

TEST(Tray, TooltipIsCutAfter127Units) {
  const std::string ascii(150, 's');
  EXPECT_EQ(tray::tooltip_cut(ascii), std::string(127, 's'));
  // 126 units, then a character outside the basic plane: its high half is all
  // that fits
  const std::string near(126, 'x');
  // The emoji takes two UTF-16 units, so 126 + 2 makes 128, one over the limit. The cut falls
  // between its halves, the lone high half comes out in UTF-8 as U+FFFD (EF BF BD), and "tail" is
  // dropped.
  EXPECT_EQ(tray::tooltip_cut(near + "\xF0\x9F\x98\x80" + "tail"), near + "\xEF\xBF\xBD");
  EXPECT_EQ(tray::tooltip_cut("short"), "short");
}

// The tray is declared last so that it is destroyed first, while the lines and the mutex its log
// callback uses still exist.
struct TrayRun {
  std::shared_ptr<TrayShared> shared = std::make_shared<TrayShared>();
  std::shared_ptr<qn::testing::ModelTray> host;
  std::vector<std::string> lines;
  std::mutex mu;
  std::unique_ptr<tray::Tray> t;

  TrayRun(bool paired, std::vector<std::uint32_t> choices) {
    host = std::make_shared<qn::testing::ModelTray>(std::move(choices));
    shared->paired = paired;
    t = std::make_unique<tray::Tray>(shared, host, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  // Takes window_mu because the window pointer is shared with the tray's thread.
  bool published() {
    std::lock_guard lock(shared->window_mu);
    return shared->window != nullptr;
  }
};

TEST(Tray, MenuPauseAndStopSharing) {
  TrayRun r(true, {});
  r.t->start();
  EXPECT_EQ(tray::icon_up(*r.shared), std::optional<bool>(true));
  ASSERT_TRUE(r.published());
  tray::set_status(*r.shared, std::string(150, 'a'));
  // The first tooltip comes from the start, the second from set_status. Waiting for each change
  // before making the next keeps the indexes below fixed: 0 idle, 1 the long status, 2 paused, 3
  // resumed.
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.tooltips.size() == 2; }));

  r.host->post(backend::TrayEvent::chosen(tray::kPauseItem));
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.tooltips.size() == 3; }));
  EXPECT_TRUE(r.shared->paused);
  auto seen = r.host->seen();
  EXPECT_EQ(seen.tooltips[0], "Quarnel journeys: idle");
  EXPECT_EQ(seen.tooltips[1].size(), 127u);
  EXPECT_TRUE(seen.tooltips[2].ends_with("a"));  // the cut hides " (paused)" of the long status

  // Stop sharing writes a log line but adds no tooltip, so the fourth tooltip belongs to the
  // resume.
  r.host->post(backend::TrayEvent::chosen(tray::kStopSharingItem));
  r.host->post(backend::TrayEvent::chosen(tray::kPauseItem));  // resume
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.tooltips.size() == 4; }));
  r.t->stop();
  seen = r.host->seen();
  EXPECT_FALSE(r.shared->paused);
  // The prefix is 18 characters long, and 18 + 109 makes the 127 that fit.
  EXPECT_EQ(seen.tooltips[3], "Quarnel journeys: " + std::string(150, 'a').substr(0, 109));
  // the menu while paused: status line (whole, greyed), separator, pause
  // (a check item, checked), stop sharing
  const auto& paused = seen.menus[2];
  ASSERT_EQ(paused.size(), 4u);
  EXPECT_EQ(paused[0].text, "Quarnel journeys: " + std::string(150, 'a') + " (paused)");
  EXPECT_TRUE(paused[0].greyed);
  EXPECT_TRUE(paused[1].separator);
  EXPECT_EQ(paused[2].id, tray::kPauseItem);
  EXPECT_TRUE(paused[2].checkable);
  EXPECT_TRUE(paused[2].checked);
  EXPECT_EQ(paused[3].id, tray::kStopSharingItem);
  EXPECT_EQ(paused[3].text, "Stop sharing this desktop");
  EXPECT_FALSE(seen.menus[0][2].checked);
  EXPECT_FALSE(seen.menus[3][2].checked);
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"quarnel-agent: stop sharing this desktop\n"}));
}

TEST(Tray, StopSharingOnlyWhilePaired) {
  for (const bool paired : {false, true}) {
    SCOPED_TRACE(paired);
    TrayRun r(paired, {tray::kStopSharingItem});
    r.t->start();
    ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.icon; }));
    r.host->post(backend::TrayEvent::chosen(tray::kPauseItem));
    // The pause choice brings a second menu; waiting for it keeps stop from coming before the tray
    // has handled that choice.
    ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.menus.size() == 2; }));
    r.t->stop();
    const auto menu = r.host->seen().menus[0];
    // Unpaired, the stop-sharing entry is left out and the host's choice of it writes no line.
    // Pause stays at index 2 either way.
    ASSERT_EQ(menu.size(), paired ? 4u : 3u);
    EXPECT_EQ(menu[2].text, "Pause journeys on this desktop");
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.lines.size(), paired ? 1u : 0u);
  }
}

TEST(Tray, TheTraysOwnThreadTakesItsIconDown) {
  TrayRun r(false, {});
  r.t->start();
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.icon; }));
  r.t->stop();
  const auto seen = r.host->seen();
  EXPECT_TRUE(seen.destroyed);
  EXPECT_FALSE(seen.icon);
  // stop is called on the test's thread, yet the icon has to be destroyed on the thread that
  // created it, which is a different one.
  EXPECT_EQ(seen.destroyed_on, seen.created_on);
  EXPECT_NE(seen.destroyed_on, std::this_thread::get_id());
  EXPECT_FALSE(r.published());
}

TEST(Tray, WithoutAnIconOneLogLineSaysSo) {
  TrayRun r(true, {});
  // The failure has to be set before start, which is when the icon is created. icon_up then gives
  // a definite false, not an empty optional.
  r.host->fail_create("nothing on the session bus shows tray icons");
  r.t->start();
  EXPECT_EQ(tray::icon_up(*r.shared), std::optional<bool>(false));
  tray::set_status(*r.shared, "Pay");  // only stored
  r.t->stop();
  EXPECT_FALSE(r.host->seen().icon);
  EXPECT_FALSE(r.published());
  {
    std::lock_guard lock(r.shared->status_mu);
    EXPECT_EQ(r.shared->status, "Pay");
  }
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"no tray icon: nothing on the session bus shows tray icons\n"}));
}

}  // namespace
}  // namespace qn::worker
