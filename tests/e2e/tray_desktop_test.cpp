// The desktop worker's tray icon in a real session: `explore --desktop` on
// Xvfb with a private session bus. A stand-in panel (a small script that owns
// org.kde.StatusNotifierWatcher and reads the item's dbusmenu) takes the
// icon's registration, reads its menu and clicks its entries as the person
// would; without it nothing shows the icon, and Ctrl-C is the way to stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using qn::testing::ChildOptions;
using qn::testing::ChildProcess;
using qn::testing::FakeServer;
using qn::testing::TempDir;
using qn::testing::X11Session;

const std::string kUnpairing = "Unpairing\xE2\x80\xA6\n";

std::vector<std::string> session_env(const X11Session& x11, const fs::path& tmp) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "TMPDIR=" + tmp.string()};
  for (const auto& [k, v] : x11.env()) env.push_back(k + "=" + v);
  return env;
}

// `explore --desktop` paired with the fake server, in the session.
ChildOptions explore(const X11Session& x11, const FakeServer& server, const std::string& code, const fs::path& tmp) {
  ChildOptions o;
  o.argv = {qn::testing::DesktopAgent::get().program().string(), "explore", "--pair", code, "--server-url", server.url(), "--desktop"};
  if (::geteuid() == 0) o.argv.emplace_back("--no-sandbox");
  o.env = session_env(x11, tmp);
  return o;
}

// The stand-in panel's next JSON line.
Json next_record(ChildProcess& panel) {
  auto line = panel.read_line(60s);
  if (!line) return Json();
  return Json::parse(*line, nullptr, false);
}

struct Entry {
  std::string type;
  std::string label;
  bool enabled;
  std::string toggle_type;
  int toggle_state;
};

void expect_menu(const Json& menu, const std::vector<Entry>& want) {
  ASSERT_TRUE(menu.is_array()) << menu;
  ASSERT_EQ(menu.size(), want.size()) << menu;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(menu[i].dump());
    EXPECT_EQ(menu[i]["type"], want[i].type);
    EXPECT_EQ(menu[i]["label"], want[i].label);
    EXPECT_EQ(menu[i]["enabled"], want[i].enabled);
    EXPECT_EQ(menu[i]["visible"], true);
    EXPECT_EQ(menu[i]["toggle-type"], want[i].toggle_type);
    EXPECT_EQ(menu[i]["toggle-state"], want[i].toggle_state);
  }
}

TEST(TrayIcon, ItsMenuPausesAndStopsSharing) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session x11;
  TempDir dir;
  const fs::path tmp = dir.passable_folder("tmp");
  ChildOptions panel_options;
  // The check mark turns as the entry is clicked; the status line says
  // "paused" once the worker has handled the click.
  panel_options.argv = {"/usr/bin/python3", QN_FIXTURES_DIR "/status_notifier_watcher.py",
                        "--click", "Pause journeys on this desktop",
                        "--check-shows", "Quarnel journeys: idle (paused)",
                        "--click", "Stop sharing this desktop"};
  panel_options.env = session_env(x11, tmp);
  panel_options.output_pipe = true;
  ChildProcess panel(panel_options);
  ASSERT_EQ(next_record(panel), (Json{{"ready", true}}));

  FakeServer server;
  server.add_pairing_code("qpc_tray");
  ChildProcess agent(explore(x11, server, "qpc_tray", tmp));

  const Json item = next_record(panel);
  ASSERT_TRUE(item.contains("registered")) << item << agent.err();
  EXPECT_EQ(item["title"], "Quarnel journeys: idle");
  expect_menu(item["menu"], {{"standard", "Quarnel journeys: idle", false, "", -1},
                             {"separator", "", true, "", -1},
                             {"standard", "Pause journeys on this desktop", true, "checkmark", 0},
                             {"standard", "Stop sharing this desktop", true, "", -1}});
  EXPECT_EQ(next_record(panel), (Json{{"clicked", "Pause journeys on this desktop"}}));
  const Json paused = next_record(panel);
  expect_menu(paused["menu"], {{"standard", "Quarnel journeys: idle (paused)", false, "", -1},
                               {"separator", "", true, "", -1},
                               {"standard", "Pause journeys on this desktop", true, "checkmark", 1},
                               {"standard", "Stop sharing this desktop", true, "", -1}});
  EXPECT_EQ(next_record(panel), (Json{{"clicked", "Stop sharing this desktop"}}));

  // The stop ends the exploration as Ctrl-C would, after saying where it came from.
  const auto status = agent.wait(120s);
  ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
  EXPECT_EQ(ChildProcess::exit_code(*status), 0) << agent.err();
  const std::string out = agent.out() + agent.err();
  const auto start = out.find("use it now. Stop with Ctrl-C.\n");
  ASSERT_NE(start, std::string::npos) << out;
  EXPECT_NE(out.find("Sharing stopped from the tray icon.\n" + kUnpairing, start), std::string::npos) << out;
  EXPECT_EQ(out.find("no tray icon"), std::string::npos) << out;
}

TEST(TrayIcon, WithoutAPanelTheWorkerSaysSoAndCtrlCStops) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session x11;
  TempDir dir;
  const fs::path tmp = dir.passable_folder("tmp");
  FakeServer server;
  server.add_pairing_code("qpc_no_tray");
  ChildProcess agent(explore(x11, server, "qpc_no_tray", tmp));
  const std::string start_line =
      "use it now. Stop with Ctrl-C (this desktop shows no tray icon to stop it from).\n";
  ASSERT_TRUE(X11Session::wait_for([&] { return agent.out().find(start_line) != std::string::npos; }, 120s))
      << agent.out() << agent.err();
  agent.signal(SIGINT);
  const auto status = agent.wait(60s);
  ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
  EXPECT_EQ(ChildProcess::exit_code(*status), 0) << agent.err();
  EXPECT_TRUE(agent.out().ends_with(kUnpairing)) << agent.out();
  // One log line of the worker says why; nothing asked to stop sharing.
  const std::string err = agent.out() + agent.err();
  const std::string why = "no tray icon: nothing on the session bus shows tray icons";
  const auto at = err.find(why);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(why, at + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("stop sharing this desktop"), std::string::npos) << err;
}

}  // namespace
