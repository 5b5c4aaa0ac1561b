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
  EXPECT_EQ(tray::tooltip_cut(near + "\xF0\x9F\x98\x80" + "tail"), near + "\xEF\xBF\xBD");
  EXPECT_EQ(tray::tooltip_cut("short"), "short");
}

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
  bool published() {
    std::lock_guard lock(shared->window_mu);
    return shared->window != nullptr;
  }
};

TEST(Tray, MenuPauseAndStopSharing) {
  TrayRun r(true, {tray::kPauseItem, tray::kStopSharingItem, 0, tray::kPauseItem});
  r.t->start();
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.icon; }));
  for (int i = 0; i < 100 && !r.published(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(r.published());
  tray::set_status(*r.shared, std::string(150, 'a'));
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.tooltips.size() == 2; }));

  r.host->post(backend::TrayEvent::activated);  // pause
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.tooltips.size() == 3; }));
  EXPECT_TRUE(r.shared->paused);
  auto seen = r.host->seen();
  EXPECT_EQ(seen.tooltips[0], "Quarnel journeys: idle");
  EXPECT_EQ(seen.tooltips[1].size(), 127u);
  EXPECT_TRUE(seen.tooltips[2].ends_with("a"));  // the cut hides " (paused)" of the long status

  r.host->post(backend::TrayEvent::activated);  // stop sharing
  r.host->post(backend::TrayEvent::activated);  // dismissed
  r.host->post(backend::TrayEvent::activated);  // resume
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.menus.size() == 4; }));
  r.t->stop();
  seen = r.host->seen();
  EXPECT_FALSE(r.shared->paused);
  // the menu: status line (whole), separator, pause (checked while paused), stop sharing
  ASSERT_EQ(seen.menus[1].size(), 4u);
  EXPECT_EQ(seen.menus[1][0].text, "Quarnel journeys: " + std::string(150, 'a') + " (paused)");
  EXPECT_TRUE(seen.menus[1][0].greyed);
  EXPECT_TRUE(seen.menus[1][1].separator);
  EXPECT_TRUE(seen.menus[1][2].checked);
  EXPECT_EQ(seen.menus[1][3].id, tray::kStopSharingItem);
  EXPECT_FALSE(seen.menus[0][2].checked);
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"quarnel-agent: stop sharing this desktop\n"}));
}

TEST(Tray, UnpairedMenuHasNoStopSharing) {
  TrayRun r(false, {tray::kStopSharingItem});
  r.t->start();
  r.host->post(backend::TrayEvent::activated);
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.menus.size() == 1; }));
  r.t->stop();
  EXPECT_EQ(r.host->seen().menus[0].size(), 3u);
  EXPECT_TRUE(r.lines.empty());
}

TEST(Tray, TheTraysOwnThreadDestroysItsWindow) {
  TrayRun r(false, {});
  r.t->start();
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.icon; }));
  r.host->post(backend::TrayEvent::recreated);
  ASSERT_TRUE(r.host->wait_for([](const auto& s) { return s.tooltips.size() == 2; }));
  r.t->stop();
  const auto seen = r.host->seen();
  EXPECT_TRUE(seen.destroyed);
  EXPECT_FALSE(seen.icon);
  EXPECT_EQ(seen.destroyed_on, seen.created_on);
  EXPECT_NE(seen.destroyed_on, std::this_thread::get_id());
  EXPECT_FALSE(r.published());
}

TEST(Tray, AWindowThatCannotBeMadeLeavesNoIcon) {
  TrayRun r(true, {});
  r.host->fail_create();
  r.t->start();
  tray::set_status(*r.shared, "Pay");  // only stored
  r.t->stop();
  EXPECT_FALSE(r.host->seen().icon);
  EXPECT_FALSE(r.published());
  std::lock_guard lock(r.shared->status_mu);
  EXPECT_EQ(r.shared->status, "Pay");
}

}  // namespace
}  // namespace qn::worker
