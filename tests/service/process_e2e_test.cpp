// The runner service as the real program: the result queue across kill -9
// and restarts (every report that reached the queue's files is uploaded
// after the restart, once), and a stop that leaves nothing behind.
#include "server/state.hpp"
#include "service/store.hpp"

#include "support/child_process.hpp"
#include "support/chromium_account.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/http_server.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::processes_mentioning;
using qn::testing::ChromiumAccountCase;
using qn::testing::TempDir;

// The agent as a child process, both of its streams appended to
// `home`/agent.log; killed with SIGKILL if the test leaves it running.
class Agent {
 public:
  // HOME is `home`, the temp folder `home`/tmp; `more_env` is added.
  // `etc_layer`: ChildOptions::etc_layer (a ChromiumAccountView's).
  Agent(const std::vector<std::string>& args, const fs::path& home, const std::vector<std::string>& more_env = {},
        const fs::path& etc_layer = {})
      : child_(options(args, home, more_env, etc_layer)) {}
  void kill9() { child_.kill(); }
  // The exit code after SIGTERM, or -1 when it did not end within `limit`.
  int terminate(std::chrono::seconds limit) {
    const auto status = stop(SIGTERM, limit);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  // The wait status after `sig`, or nothing when it did not end within `limit`.
  std::optional<int> stop(int sig, std::chrono::seconds limit) {
    child_.signal(sig);
    return child_.wait(limit);
  }

 private:
  static qn::testing::ChildOptions options(const std::vector<std::string>& args, const fs::path& home,
                                           const std::vector<std::string>& more_env,
                                           const fs::path& etc_layer) {
    fs::create_directories(home / "tmp");
    qn::testing::ChildOptions o;
    o.argv = {QN_AGENT_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
                                     "TMPDIR=" + (home / "tmp").string(), "NO_COLOR=1"};
    o.env->insert(o.env->end(), more_env.begin(), more_env.end());
    o.merge_error = true;
    o.output_file = home / "agent.log";
    o.own_group = false;  // a kill -9 reaches the agent alone, as it would in the field
    o.etc_layer = etc_layer;
    return o;
  }

  qn::testing::ChildProcess child_;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::uint16_t dead_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Stored {
  std::set<std::string> run_ids;
  std::size_t files = 0;
  std::size_t bad = 0;
  bool owner_only = true;
};

Stored stored(const fs::path& folder) {
  Stored s;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".bad")) ++s.bad;
    if (!name.ends_with(".result")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto r = qn::service::decode_report(bytes);
    if (!r) {
      ++s.bad;
      continue;
    }
    ++s.files;
    s.run_ids.insert(qn::uuid_text(r->report.run_id));
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) s.owner_only = false;
  }
  return s;
}

std::map<std::string, int> uploaded(const qn::testing::FakeServer& fake) {
  std::map<std::string, int> out;
  for (const auto& req : fake.requests()) {
    if (req.path != "/agent/v1/helper/results") continue;
    for (const auto& part : qn::testing::parse_form(req.header("content-type"), req.body)) {
      if (part.name != "results") continue;
      for (const auto& rep : nlohmann::json::parse(part.data)) ++out[rep["run_id"].get<std::string>()];
    }
  }
  return out;
}

TEST(ResultQueueProcess, ReportsQueuedBeforeKillsAreUploadedOnceAfterTheRestart) {
  TempDir dir("qn-queue-e2e");
  const fs::path state = dir.path() / "state";
  const fs::path results = state / "results";
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead_port());
  // An identity and an applied configuration of a server that is down: a
  // desktop journey every second that this runner may not run, so each due
  // time yields an error report without any browser or desktop.
  ASSERT_TRUE(qn::server::state::save_state(state, {dead_url, "e2e-instance", "qnr_e2e"}));
  qn::server::HelperJourney j;
  j.name = "desk";
  j.interval = "1s";
  j.timeout = "10s";
  j.desktop = nlohmann::json::parse(R"({"app":"Notepad"})");
  j.script = "app.step('a')";
  j.script_hash = "h";
  qn::server::Applied applied;
  applied.artifact = "art";
  applied.config.abi = 1;
  applied.config.journeys.push_back(j);
  ASSERT_TRUE(qn::server::state::save_applied(state, applied));

  const std::vector<std::string> common = {"run", "--state-dir", state.string(), "--chromium",
                                           (dir.path() / "no-chromium").string()};
  std::mt19937 random(std::random_device{}());
  std::size_t want = 0;
  for (int round = 0; round < 3; ++round) {
    auto args = common;
    args.insert(args.end(), {"--server-url", dead_url});
    Agent agent(args, dir.path());
    want += 2;
    ASSERT_TRUE(wait_until([&] { return stored(results).files >= want; }, 60s)) << "round " << round;
    // Killed at a moment of the queue's life that the test does not choose.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    agent.kill9();
    want = stored(results).files;
  }
  const Stored before = stored(results);
  EXPECT_EQ(before.bad, 0u) << "a kill never leaves a half-written report";
  EXPECT_TRUE(before.owner_only);
  ASSERT_GE(before.run_ids.size(), 6u);

  // The restart, against a server that answers.
  qn::testing::FakeServer fake;
  auto args = common;
  args.insert(args.end(), {"--server-url", fake.url(), "--enrollment-token", fake.enrollment_token()});
  Agent agent(args, dir.path());
  const bool all_up = wait_until(
      [&] {
        auto got = uploaded(fake);
        for (const auto& id : before.run_ids) {
          if (!got.contains(id)) return false;
        }
        return true;
      },
      90s);
  EXPECT_TRUE(all_up);
  for (const auto& [id, times] : uploaded(fake)) EXPECT_EQ(times, 1) << id << " was posted " << times << " times";
  EXPECT_TRUE(wait_until([&] { return stored(results).files == 0; }, 30s)) << "accepted reports leave the queue";
  EXPECT_EQ(agent.terminate(20s), 0);
}

// Delivery is at least once: a crash after the server took a batch and
// before its answer came (so before the files went) posts those reports
// again after the restart, each with the run_id it had, by which the server
// knows it has it already.
TEST(ResultQueueProcess, AResendAfterACrashBeforeTheAnswerCarriesTheSameRunIds) {
  TempDir dir("qn-resend-e2e");
  const fs::path state = dir.path() / "state";
  qn::testing::FakeServer fake;
  // A desktop journey every second that this runner may not run: an error
  // report at each due time, without any browser or desktop.
  fake.assign_config("art", R"J({"abi":1,"revision":1,"journeys":[{"name":"desk","interval":"1s","timeout":"10s",
    "desktop":{"app":"Notepad"},"script":"app.step('a')","script_hash":"h"}]})J");
  qn::testing::FakeReply held;
  held.hold = true;  // taken, never answered
  fake.push("/agent/v1/helper/results", held);
  const std::vector<std::string> args = {"run", "--state-dir", state.string(), "--chromium",
                                         (dir.path() / "no-chromium").string(), "--server-url", fake.url(),
                                         "--enrollment-token", fake.enrollment_token()};
  std::set<std::string> first;
  {
    Agent agent(args, dir.path());
    ASSERT_TRUE(wait_until([&] { return !uploaded(fake).empty(); }, 60s));
    for (const auto& [id, times] : uploaded(fake)) first.insert(id);
    agent.kill9();  // the server has them; the agent never heard so
  }
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(stored(state / "results").run_ids.size() >= first.size());
  Agent again(args, dir.path());
  const bool resent = wait_until(
      [&] {
        auto got = uploaded(fake);
        for (const auto& id : first) {
          if (got[id] < 2) return false;
        }
        return true;
      },
      60s);
  EXPECT_TRUE(resent) << "each report of the unanswered batch is posted again, under its own run_id";
  const bool settled = wait_until(
      [&] {
        const auto left = stored(state / "results").run_ids;
        for (const auto& id : first) {
          if (left.contains(id)) return false;
        }
        return true;
      },
      30s);
  EXPECT_TRUE(settled) << "once answered, their files go";
  EXPECT_EQ(again.terminate(20s), 0);
  fake.release_held();
}

// A stop signal ends the runner as SIGTERM does, with Chromium running as
// root or as its account: nothing it started is left (no Chromium process,
// no profile folder in its TMPDIR), and every report queued is still in the
// queue's files, whole, for the next start to upload. The exit code is 0
// after Ctrl-C or SIGTERM, 128 + the signal after a closed terminal's
// SIGHUP or Ctrl-\'s SIGQUIT, and the runner exits by itself (it is not
// killed by the signal).
class StoppedRunner : public ::testing::TestWithParam<ChromiumAccountCase> {};

INSTANTIATE_TEST_SUITE_P(RunnerProcess, StoppedRunner,
                         ::testing::Values(ChromiumAccountCase::absent, ChromiumAccountCase::present),
                         [](const auto& info) { return qn::testing::case_suffix(info.param); });

TEST_P(StoppedRunner, StopSignalsEndTheRunnerKeepItsQueueAndLeaveNoChromiumOrFolderBehind) {
  qn::testing::ChromiumAccountView accounts(GetParam(), "qntstoprun");
  if (!accounts.skip_reason().empty()) GTEST_SKIP() << accounts.skip_reason();
  ASSERT_TRUE(accounts.ready()) << accounts.error();
  struct Case {
    const char* name;
    int signal;
    int code;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 0},
      {"SIGINT (Ctrl-C)", SIGINT, 0},
      {"SIGHUP (a closed terminal)", SIGHUP, 128 + SIGHUP},
      {"SIGQUIT (Ctrl-\\)", SIGQUIT, 128 + SIGQUIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("qn-stop-e2e");
    const fs::path home = dir.passable_folder("home");
    const fs::path results = dir.path() / "state" / "results";
    qn::testing::FakeServer fake;
    // A journey every second whose page cannot be reached: Chromium opens and
    // closes pages the whole time.
    fake.assign_config("art", R"J({"abi":1,"revision":1,"journeys":[{"name":"web","interval":"1s","timeout":"10s",
      "browser":{"startUrl":"http://127.0.0.1:)J" + std::to_string(dead_port()) + R"J(/","allowHosts":["127.0.0.1"]},
      "script":"app.step('a')","script_hash":"h"}]})J");
    // The first batch is taken and never answered: the uploader waits on it,
    // and the reports after it stay queued.
    qn::testing::FakeReply held;
    held.hold = true;
    fake.push("/agent/v1/helper/results", held);
    std::vector<std::string> args = {"run", "--state-dir", (dir.path() / "state").string(), "--server-url",
                                     fake.url(), "--enrollment-token", fake.enrollment_token()};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    Agent agent(args, home, {}, accounts.etc_layer());
    EXPECT_TRUE(wait_until([&] { return !uploaded(fake).empty(); }, 90s)) << "a report reached the server";
    ASSERT_TRUE(wait_until([&] { return stored(results).files >= 2; }, 60s)) << "reports are queued";
    EXPECT_FALSE(processes_mentioning((home / "tmp").string()).empty())
        << "Chromium runs with its profile in the agent's temp folder";
    const Stored before = stored(results);
    const auto start = std::chrono::steady_clock::now();
    const auto status = agent.stop(c.signal, 20s);
    ASSERT_TRUE(status.has_value()) << "the runner did not end after the signal";
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), c.code) << qn::testing::read_text_file(home / "agent.log");
    EXPECT_LT(took, 15s);
    // What was queued stays queued, whole.
    const Stored after = stored(results);
    EXPECT_EQ(after.bad, 0u);
    for (const auto& id : before.run_ids) EXPECT_TRUE(after.run_ids.contains(id)) << id << " left the queue";
    // Chromium's processes end with their group; give the last ones a moment to be reaped.
    EXPECT_TRUE(wait_until([&] { return processes_mentioning(home.string()).empty(); }, 10s));
    for (pid_t pid : processes_mentioning(home.string())) ::kill(pid, SIGKILL);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home / "tmp")) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first: " << (left.empty() ? "" : left[0]);
    fake.release_held();
  }
}

// The results of every report uploaded, by run id.
std::map<std::string, std::string> uploaded_results(const qn::testing::FakeServer& fake) {
  std::map<std::string, std::string> out;
  for (const auto& req : fake.requests()) {
    if (req.path != "/agent/v1/helper/results") continue;
    for (const auto& part : qn::testing::parse_form(req.header("content-type"), req.body)) {
      if (part.name != "results") continue;
      for (const auto& rep : nlohmann::json::parse(part.data)) {
        out[rep["run_id"].get<std::string>()] = rep["result"].get<std::string>();
      }
    }
  }
  return out;
}

// The runner stopped by a stop signal at chosen moments of its runs (each
// run passes in about a second and a half, and the next starts at once),
// before its first report and after it: a run cut short by the stop reports
// nothing, so every report queued or uploaded says "passed", never an error
// made of the stop; and nothing the runner started is left.
TEST(RunnerProcess, AStopAtAnyMomentOfARunReportsNothingOfIt) {
  struct Case {
    int after_ms;  // after the first run's page was asked for
    int signal;
    // The moment is the first report's upload (the next run under way),
    // and then `after_ms` more.
    bool after_a_report = false;
  };
  const Case cases[] = {{0, SIGTERM},    {150, SIGINT},  {400, SIGHUP},        {700, SIGQUIT},
                        {1000, SIGTERM}, {1300, SIGINT}, {0, SIGTERM, true}, {600, SIGQUIT, true}};
  qn::testing::HttpServer site;
  site.page("/", "<!doctype html><title>up</title><h1>up</h1>");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.after_ms << " ms" << (c.after_a_report ? " after a report" : "")
                                      << ", signal " << c.signal);
    TempDir dir("qn-stop-run-e2e");
    const fs::path home = dir.passable_folder("home");
    const fs::path results = dir.path() / "state" / "results";
    qn::testing::FakeServer fake;
    fake.assign_config("art", R"J({"abi":1,"revision":1,"journeys":[{"name":"web","interval":"1s","timeout":"10s",
      "browser":{"startUrl":")J" + site.url("/") + R"J(","allowHosts":["127.0.0.1"]},
      "script":"app.step('a'); app.wait(700); app.step('b'); app.wait(700);","script_hash":"h"}]})J");
    std::vector<std::string> args = {"run", "--state-dir", (dir.path() / "state").string(), "--server-url",
                                     fake.url(), "--enrollment-token", fake.enrollment_token()};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    const std::size_t pages_before = site.count("/");
    Agent agent(args, home);
    ASSERT_TRUE(wait_until([&] { return site.count("/") > pages_before; }, 90s))
        << qn::testing::read_text_file(home / "agent.log");
    if (c.after_a_report) {
      ASSERT_TRUE(wait_until([&] { return !uploaded_results(fake).empty(); }, 90s))
          << qn::testing::read_text_file(home / "agent.log");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
    const auto status = agent.stop(c.signal, 30s);
    ASSERT_TRUE(status.has_value()) << "the runner did not end after the signal";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), c.signal == SIGINT || c.signal == SIGTERM ? 0 : 128 + c.signal);
    const std::string log = qn::testing::read_text_file(home / "agent.log");
    for (const auto& [id, result] : uploaded_results(fake)) EXPECT_EQ(result, "passed") << id << "\n" << log;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(results, ec)) {
      if (!e.path().filename().string().ends_with(".result")) continue;
      auto queued = qn::service::decode_report(qn::testing::read_text_file(e.path()));
      ASSERT_TRUE(queued) << e.path();
      EXPECT_EQ(queued->report.result, qn::run::RunResult::passed)
          << e.path() << ": " << queued->report.message.value_or("") << "\n" << log;
    }
    EXPECT_TRUE(wait_until([&] { return processes_mentioning(home.string()).empty(); }, 10s));
    for (pid_t pid : processes_mentioning(home.string())) ::kill(pid, SIGKILL);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(home / "tmp")) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first: " << (left.empty() ? "" : left[0]);
  }
}

// A runner killed with kill -9 (a crash, the OOM killer) takes its Chromium
// along at once, and the next start removes the profile folder it left, in
// each case of Chromium's account: Chromium running as root keeps its
// singleton folder in TMPDIR beside the profile folder; Chromium running as
// the account has its own folder inside the profile folder as its TMPDIR,
// and keeps it there.
class KilledRunner : public ::testing::TestWithParam<ChromiumAccountCase> {};

INSTANTIATE_TEST_SUITE_P(RunnerProcess, KilledRunner,
                         ::testing::Values(ChromiumAccountCase::absent, ChromiumAccountCase::present),
                         [](const auto& info) { return qn::testing::case_suffix(info.param); });

TEST_P(KilledRunner, AKilledRunnerTakesChromiumAlongAndTheNextStartRemovesItsFolder) {
  qn::testing::ChromiumAccountView accounts(GetParam(), "qntkilledrun");
  if (!accounts.skip_reason().empty()) GTEST_SKIP() << accounts.skip_reason();
  ASSERT_TRUE(accounts.ready()) << accounts.error();
  const bool as_account = ::geteuid() == 0 && GetParam() == ChromiumAccountCase::present;
  TempDir dir("qn-kill-e2e");
  const fs::path home = dir.passable_folder("home");
  const fs::path tmp = home / "tmp";
  qn::testing::FakeServer fake;
  fake.assign_config("art", R"J({"abi":1,"revision":1,"journeys":[{"name":"web","interval":"1s","timeout":"10s",
    "browser":{"startUrl":"http://127.0.0.1:)J" + std::to_string(dead_port()) + R"J(/","allowHosts":["127.0.0.1"]},
    "script":"app.step('a')","script_hash":"h"}]})J");
  std::vector<std::string> args = {"run", "--state-dir", (dir.path() / "state").string(), "--server-url", fake.url(),
                                   "--enrollment-token", fake.enrollment_token()};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // The full browser: it keeps a singleton folder in TMPDIR, which a kill
  // leaves behind too (the headless shell, taken by default, makes none).
  const std::vector<std::string> full_browser = {"QUARNEL_CHROMIUM=/usr/lib/chromium/chromium"};
  std::vector<std::string> left;
  {
    Agent agent(args, home, full_browser, accounts.etc_layer());
    ASSERT_TRUE(wait_until([&] { return !uploaded(fake).empty(); }, 90s)) << "a report reached the server";
    ASSERT_FALSE(processes_mentioning(tmp.string()).empty())
        << "Chromium runs with its profile in the agent's temp folder\n" << qn::testing::read_text_file(home / "agent.log");
    agent.kill9();
    // No Chromium process outlives the agent (the browser, its zygote,
    // renderers, crash handler).
    EXPECT_TRUE(wait_until([&] { return processes_mentioning(tmp.string()).empty(); }, 10s));
    for (pid_t pid : processes_mentioning(home.string())) ::kill(pid, SIGKILL);
    left = folders();
  }
  // What the killed agent left: its profile folder (and Chromium's singleton
  // folder), which nothing removed.
  auto has = [&](std::string_view prefix) {
    return std::any_of(left.begin(), left.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
  };
  ASSERT_TRUE(has("quarnel-chromium-")) << left.size();
  EXPECT_EQ(has("org.chromium.Chromium."), !as_account) << left.size();
  if (as_account) {
    // Chromium ran as the account: its own folder in the profile folder is
    // the account's, and holds the singleton folder.
    for (const auto& name : left) {
      const fs::path own = tmp / name / std::string(qn::browser::kAccountDataFolder);
      struct stat st {};
      ASSERT_EQ(::stat(own.c_str(), &st), 0) << own;
      EXPECT_EQ(st.st_uid, accounts.ids().uid) << own;
      bool singleton = false;
      for (const auto& e : fs::directory_iterator(own)) {
        singleton = singleton || e.path().filename().string().rfind("org.chromium.Chromium.", 0) == 0;
      }
      EXPECT_TRUE(singleton) << own;
    }
  }

  const std::size_t before = uploaded(fake).size();
  Agent again(args, home, full_browser, accounts.etc_layer());
  // Once the new agent has run a journey, the old folders are gone; its own
  // go with its stop.
  ASSERT_TRUE(wait_until([&] { return uploaded(fake).size() > before; }, 90s));
  for (const auto& name : left) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  EXPECT_EQ(again.terminate(20s), 0);
  EXPECT_TRUE(wait_until([&] { return processes_mentioning(home.string()).empty(); }, 10s));
  for (pid_t pid : processes_mentioning(home.string())) ::kill(pid, SIGKILL);
  const auto rest = folders();
  EXPECT_TRUE(rest.empty()) << rest.size() << " left, the first: " << (rest.empty() ? "" : rest[0]);
}

}  // namespace
