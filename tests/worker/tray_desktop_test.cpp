// The worker's tray icon on a session bus that answers slowly, as the bus of
// a heavily loaded machine does: the icon comes up all the same. A stand-in
// panel (tests/fixtures/status_notifier_watcher.py) owns the tray's watcher
// on the session's bus; the worker reaches that bus through a relay that
// holds back the bus's short answers (tests/fixtures/slow_bus.py).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using qn::testing::ChildOptions;
using qn::testing::ChildProcess;
using qn::testing::TempDir;
using qn::testing::X11Session;

// Waits that only catch a hang: what is tested is whether the icon comes up.
constexpr auto kPatience = std::chrono::minutes(5);

TEST(TrayIcon, ASlowSessionBusDelaysTheIconAndLosesItNot) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  TempDir dir;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : session.env()) env.push_back(k + "=" + v);

  ChildOptions panel_options;
  panel_options.argv = {"/usr/bin/python3", QN_FIXTURES_DIR "/status_notifier_watcher.py"};
  panel_options.env = env;
  panel_options.output_pipe = true;
  ChildProcess panel(std::move(panel_options));
  const auto ready = panel.read_line(kPatience);
  ASSERT_TRUE(ready && Json::parse(*ready) == (Json{{"ready", true}})) << panel.err();

  // Six seconds for the bus's answer whether the watcher is there.
  const fs::path relay_socket = dir.path() / "slow-bus";
  ChildOptions relay_options;
  relay_options.argv = {"/usr/bin/python3", QN_FIXTURES_DIR "/slow_bus.py", relay_socket.string(),
                        session.env().at("DBUS_SESSION_BUS_ADDRESS"), "6000"};
  relay_options.env = env;
  relay_options.output_pipe = true;
  ChildProcess relay(std::move(relay_options));
  const auto relaying = relay.read_line(kPatience);
  ASSERT_TRUE(relaying && Json::parse(*relaying) == (Json{{"ready", true}})) << relay.err();

  ChildOptions worker_options;
  worker_options.argv = {qn::testing::DesktopAgent::get().program().string(), "desktop-worker"};
  worker_options.env = env;
  for (auto& v : *worker_options.env) {
    if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) v = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + relay_socket.string();
  }
  worker_options.input_pipe = true;
  worker_options.output_pipe = true;
  ChildProcess worker(std::move(worker_options));
  const auto registered = panel.read_line(kPatience);
  ASSERT_TRUE(registered && Json::parse(*registered).contains("registered")) << worker.err();
  ASSERT_TRUE(worker.send(Json{{"op", "hello"}, {"id", 1}}.dump() + "\n"));
  const auto hello = worker.read_line(kPatience);
  ASSERT_TRUE(hello) << worker.err();
  EXPECT_EQ(Json::parse(*hello)["ok"]["tray"], true) << *hello;
  EXPECT_EQ(worker.err().find("no tray icon"), std::string::npos) << worker.err();
  worker.close_input();
  const auto status = worker.wait(kPatience);
  ASSERT_TRUE(status.has_value()) << worker.err();
  EXPECT_EQ(ChildProcess::exit_code(*status), 0) << worker.err();
}

}  // namespace
