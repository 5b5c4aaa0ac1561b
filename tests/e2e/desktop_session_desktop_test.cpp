// Scheduled desktop journeys as the runner service runs them: `run` started
// without a display or a session bus, with desktop_user naming the user this
// test runs as, finds that user's X11 session through logind and starts the
// desktop worker in it. The session is Xvfb with a private session bus and
// GTK's widget factory; logind is python3-dbusmock's on a bus of the test's
// own, where the test logs the user on, locks and unlocks the session. The
// fake server assigns the journey and receives the check-ins and reports.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/eventually.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/logind_mock.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using qn::testing::ChildOptions;
using qn::testing::ChildProcess;
using qn::testing::eventually;
using qn::testing::FakeServer;
using qn::testing::LogindMock;
using qn::testing::TempDir;
using qn::testing::X11Session;

// The journey: a click through the app's accessibility actions, then keys
// (input that a locked session must not get).
constexpr std::string_view kScript =
    "app.step('toggle');"
    "app.click({ role: 'button', name: 'togglebutton' });"
    "app.step('keys');"
    "app.fill({ role: 'edit', text: 'comboboxentry' }, 'x');"
    "app.press('Control+a');"
    "app.typeText('typed by the service');"
    "app.waitFor({ role: 'edit', text: 'typed by the service' });";

std::string config_json() {
  Json journey = {{"name", "factory"},      {"interval", "2s"}, {"timeout", "60s"},
                  {"desktop", {{"app", "widget-factory"}}}, {"script", kScript}, {"script_hash", "h"}};
  return Json{{"abi", 1}, {"revision", 1}, {"journeys", Json::array({journey})}}.dump();
}

std::vector<Json> reports(const FakeServer& fake) {
  std::vector<Json> out;
  for (const auto& req : fake.requests()) {
    if (req.path != "/agent/v1/helper/results") continue;
    for (const auto& part : qn::testing::parse_form(req.header("content-type"), req.body)) {
      if (part.name != "results") continue;
      for (const auto& r : Json::parse(part.data)) out.push_back(r);
    }
  }
  return out;
}

std::vector<Json> desktop_facts(const FakeServer& fake) {
  std::vector<Json> out;
  for (const auto& req : fake.requests()) {
    if (req.path != "/agent/v1/helper/checkin") continue;
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("desktop")) out.push_back(body["desktop"]);
  }
  return out;
}

// The desktop workers the agent `parent` started.
std::vector<pid_t> workers_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = qn::testing::read_proc_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    if (qn::testing::read_proc_file(e.path() / "cmdline").find(std::string("\0desktop-worker", 15)) !=
        std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// The first report after `seen` for which `match` holds; waits up to `limit`.
std::optional<Json> next_report(const FakeServer& fake, std::size_t& seen, const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds limit) {
  std::optional<Json> found;
  eventually(
      [&] {
        const auto all = reports(fake);
        for (; seen < all.size(); ++seen) {
          if (match(all[seen])) {
            found = all[seen++];
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

TEST(DesktopSessionService, ScheduledJourneysRunInTheDesktopUsersSession) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session x11;
  LogindMock logind;
  const std::string me = ::getpwuid(::geteuid())->pw_name;
  TempDir dir("qn-desktop-session");
  fs::create_directories(dir.path() / "tmp");

  // The session's first process, with the session's variables as a desktop
  // login leaves them.
  ChildOptions leader_options;
  leader_options.argv = {"/bin/sleep", "600"};
  std::vector<std::string> leader_env = {"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : x11.env()) leader_env.push_back(k + "=" + v);
  // The worker's home is the account's; what its apps keep goes here instead.
  leader_env.push_back("XDG_CONFIG_HOME=" + (dir.path() / "config").string());
  leader_env.push_back("XDG_CACHE_HOME=" + (dir.path() / "cache").string());
  leader_env.push_back("XDG_STATE_HOME=" + (dir.path() / "state-home").string());
  leader_options.env = leader_env;
  ChildProcess leader(std::move(leader_options));
  ASSERT_TRUE(eventually(
      [&] {
        return qn::testing::read_proc_file("/proc/" + std::to_string(leader.pid()) + "/environ").find("DISPLAY=") !=
               std::string::npos;
      },
      10s));

  FakeServer fake;
  fake.set_next_checkin(1);
  fake.assign_config("art", config_json());

  // No DISPLAY, no session bus, no runtime folder: what a system service has.
  ChildOptions agent_options;
  agent_options.argv = {qn::testing::DesktopAgent::get().program().string(),
                        "run",
                        "--state-dir",
                        (dir.path() / "state").string(),
                        "--server-url",
                        fake.url(),
                        "--enrollment-token",
                        fake.enrollment_token(),
                        "--desktop-user",
                        me,
                        "--desktop-apps",
                        "widget-factory",
                        "--chromium",
                        (dir.path() / "no-chromium").string()};
  agent_options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.path().string(),
                                               "TMPDIR=" + (dir.path() / "tmp").string(), "NO_COLOR=1",
                                               "DBUS_SYSTEM_BUS_ADDRESS=" + logind.address()};
  agent_options.merge_error = true;
  ChildProcess agent(std::move(agent_options));
  auto log = [&] { return agent.out(); };

  // Not logged on: the facts and the report say so, and no worker is started.
  const std::string not_logged_on = me + " is not logged on; desktop journeys need its session (autologon)";
  std::size_t seen = 0;
  auto refused = next_report(fake, seen, [](const Json&) { return true; }, 60s);
  ASSERT_TRUE(refused) << log();
  EXPECT_EQ((*refused)["result"], "error");
  EXPECT_EQ((*refused)["message"], "desktop: " + not_logged_on);
  EXPECT_TRUE(eventually(
      [&] {
        const auto facts = desktop_facts(fake);
        return !facts.empty() && facts.back().value("state", "") == "logged-off" &&
               facts.back().value("message", "") == not_logged_on;
      },
      10s))
      << log();
  EXPECT_TRUE(workers_of(agent.pid()).empty());

  // Logged on: the next runs pass in that session.
  logind.add_session("2", ::geteuid(), me, true);
  logind.update("2", {{"Type", std::string("x11")},
                      {"Display", x11.display()},
                      {"Leader", static_cast<std::uint32_t>(leader.pid())}});
  auto passed = next_report(fake, seen, [](const Json& r) { return r["result"] == "passed"; }, 120s);
  ASSERT_TRUE(passed) << log() << reports(fake).back().dump();
  EXPECT_TRUE(eventually(
      [&] {
        const auto facts = desktop_facts(fake);
        return !facts.empty() && facts.back().value("state", "") == "active" && facts.back().value("available", false) &&
               facts.back().value("session", 0) == 2 && facts.back().value("user", "") == me;
      },
      10s))
      << desktop_facts(fake).back().dump();
  const auto workers = workers_of(agent.pid());
  ASSERT_EQ(workers.size(), 1u) << log();
  // The worker has the session's display and bus, and nothing of the agent's.
  const std::string worker_env = qn::testing::read_proc_file("/proc/" + std::to_string(workers[0]) + "/environ");
  EXPECT_NE(worker_env.find(std::string("DISPLAY=") + x11.display() + '\0'), std::string::npos);
  EXPECT_NE(worker_env.find("DBUS_SESSION_BUS_ADDRESS=" + x11.bus_address()), std::string::npos);
  EXPECT_NE(worker_env.find(std::string("XDG_SESSION_ID=2") + '\0'), std::string::npos);
  EXPECT_EQ(worker_env.find("QUARNEL"), std::string::npos);
  EXPECT_EQ(worker_env.find("TMPDIR="), std::string::npos);

  // Locked: the check-in says so, and a run's keys are refused before any
  // reaches the screen.
  logind.set_locked("2", true);
  EXPECT_TRUE(eventually(
      [&] {
        const auto facts = desktop_facts(fake);
        return !facts.empty() && facts.back().value("state", "") == "locked" &&
               facts.back().value("message", "") == "the session is locked; input does not reach apps" &&
               !facts.back().value("available", true);
      },
      20s))
      << desktop_facts(fake).back().dump();
  auto locked = next_report(
      fake, seen,
      [](const Json& r) { return r["result"] != "passed"; }, 120s);
  ASSERT_TRUE(locked) << log();
  EXPECT_NE(locked->value("message", "").find("the desktop is locked or shows the secure desktop; input is not possible"),
            std::string::npos)
      << locked->dump();

  // Unlocked: runs go on.
  logind.set_locked("2", false);
  passed = next_report(fake, seen, [](const Json& r) { return r["result"] == "passed"; }, 120s);
  EXPECT_TRUE(passed) << log();

  agent.signal(SIGTERM);
  const auto status = agent.wait(30s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(ChildProcess::exit_code(*status), 0) << log();
  // The worker went with the agent (reaped by this test, the session's subreaper).
  EXPECT_TRUE(eventually([&] { return qn::testing::process_ended(workers[0]); }, 10s));
}

}  // namespace
