// The whole program as root with Chromium's account there: `journey run`,
// `run` and `explore` each run a page in Chromium, the full browser (which
// makes a singleton socket in its TMPDIR) and the headless shell alike, and
// every process of that Chromium is the account's.
//
// The agent takes its account by name (quarnel-chromium), and whether this
// machine has one must not matter, nor may other tests see one come and go:
// each test runs the agents in the view of a ChromiumAccountView, where that
// name is an account of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/chromium_account.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/http_server.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qn::testing::processes_mentioning;
using qn::testing::TempDir;

// The real user id of a process; -1 once it is gone.
long uid_of(pid_t pid) {
  std::istringstream status(qn::testing::read_proc_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// One agent as root, in the account's view, with its own temporary folder
// (`dir`/t, which others may pass through to the account's folder in it)
// and home.
class Agent {
 public:
  Agent(const TempDir& dir, const qn::testing::ChromiumAccountView& view, const std::vector<std::string>& args,
        const std::vector<std::string>& more_env)
      : tmp_(dir.passable_folder("t")), child_(options(dir, view, args, more_env)) {}
  ~Agent() {
    child_.kill();
    qn::testing::kill_processes_mentioning(tmp_.string());
  }

  // Waits `limit` for `test` to hold, meanwhile noting the user of every
  // process of Chromium's (each names the agent's temporary folder).
  bool watch_until(const std::function<bool()>& test, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      note_users();
      if (test()) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The exit code once it ended by itself within `limit`; -1 when it did not.
  int exit_code(std::chrono::milliseconds limit) {
    std::optional<int> status;
    watch_until([&] { return (status = child_.wait(10ms)).has_value(); }, limit);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }
  void signal(int sig) { child_.signal(sig); }

  const std::set<long>& users() const { return users_; }
  const fs::path& tmp() const { return tmp_; }
  std::string output() const { return child_.out() + child_.err(); }

 private:
  static qn::testing::ChildOptions options(const TempDir& dir, const qn::testing::ChromiumAccountView& view,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& more_env) {
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    qn::testing::ChildOptions o;
    o.argv = {QN_AGENT_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
                                     "TMPDIR=" + (dir.path() / "t").string(), "NO_COLOR=1"};
    o.env->insert(o.env->end(), more_env.begin(), more_env.end());
    o.etc_layer = view.etc_layer();
    return o;
  }

  void note_users() {
    for (pid_t p : processes_mentioning(tmp_.string())) {
      if (p == child_.pid()) continue;
      if (const long uid = uid_of(p); uid >= 0) users_.insert(uid);
    }
  }

  fs::path tmp_;
  qn::testing::ChildProcess child_;
  std::set<long> users_;
};

struct Binary {
  const char* name;
  std::vector<std::string> env;  // how it is chosen
};

const std::vector<Binary>& binaries() {
  static const std::vector<Binary> all = {
      {"the full browser", {"QUARNEL_CHROMIUM=/usr/bin/chromium"}},
      {"the headless shell (the search order's choice)", {}},
  };
  return all;
}

std::string journey_doc(const std::string& start_url) {
  return "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n"
         "metadata = { name = \"account\", owner = \"e2e\" }\n"
         "[spec]\ninterval = \"5m\"\ntimeout = \"60s\"\nselector = { matchLabels = { env = \"e2e\" } }\n"
         "script = '''\napp.step('read');\nprint(app.readText('h1'));\n'''\n"
         "[spec.browser]\nstartUrl = \"" +
         start_url + "\"\nallowHosts = [\"127.0.0.1\"]\n";
}

std::vector<nlohmann::json> uploaded_results(const qn::testing::FakeServer& fake) {
  std::vector<nlohmann::json> out;
  for (const auto& req : fake.requests()) {
    if (req.path != "/agent/v1/helper/results") continue;
    for (const auto& part : qn::testing::parse_form(req.header("content-type"), req.body)) {
      if (part.name != "results") continue;
      for (const auto& report : nlohmann::json::parse(part.data)) {
        out.push_back(report);
      }
    }
  }
  return out;
}

std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

std::string explore_request(int id, const std::string& op, nlohmann::json body = nullptr) {
  nlohmann::json r = {{"id", uuid(id)}, {"session", uuid(100)}, {"op", op}};
  if (!body.is_null()) r["body"] = std::move(body);
  return r.dump();
}

class ChromiumAccountProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making an account and running Chromium as it needs root";
    site_.page("/", "<!doctype html><title>account</title><h1>as the account</h1>");
  }

  // Each test its own account: they may run at the same time.
  void make_account(const std::string& name) {
    view_.emplace(qn::testing::ChromiumAccountCase::present, name);
    if (!view_->skip_reason().empty()) GTEST_SKIP() << view_->skip_reason();
    ASSERT_TRUE(view_->ready()) << view_->error();
  }

  // Every process of Chromium's that the agent started was the account's,
  // and none is left.
  void expect_only_the_account(Agent& agent) {
    EXPECT_EQ(agent.users(), (std::set<long>{static_cast<long>(view_->ids().uid)})) << agent.output();
    EXPECT_TRUE(agent.watch_until([&] { return processes_mentioning(agent.tmp().string()).empty(); }, 10s));
    EXPECT_TRUE(fs::is_empty(agent.tmp())) << agent.output();
  }

  std::optional<qn::testing::ChromiumAccountView> view_;
  qn::testing::HttpServer site_;
};

TEST_F(ChromiumAccountProgram, JourneyRunPassesInChromiumAsTheAccount) {
  make_account("qntacctjr");
  if (HasFatalFailure() || IsSkipped()) return;
  for (const Binary& binary : binaries()) {
    SCOPED_TRACE(binary.name);
    TempDir dir("qn-acct");
    const fs::path doc = dir.write("journey.toml", journey_doc(site_.url("/")));
    Agent agent(dir, *view_, {"journey", "run", doc.string()}, binary.env);
    EXPECT_EQ(agent.exit_code(120s), 0) << agent.output();
    EXPECT_NE(agent.output().find("--- output\nas the account\n"), std::string::npos) << agent.output();
    expect_only_the_account(agent);
  }
}

TEST_F(ChromiumAccountProgram, TheRunnerServiceRunsAJourneyInChromiumAsTheAccount) {
  make_account("qntacctsv");
  if (HasFatalFailure() || IsSkipped()) return;
  for (const Binary& binary : binaries()) {
    SCOPED_TRACE(binary.name);
    TempDir dir("qn-acct");
    qn::testing::FakeServer fake;
    fake.assign_config("art", R"J({"abi":1,"revision":1,"journeys":[{"name":"web","interval":"1s","timeout":"60s",
      "browser":{"startUrl":")J" + site_.url("/") + R"J(","allowHosts":["127.0.0.1"]},
      "script":"app.step('read'); print(app.readText('h1'));","script_hash":"h"}]})J");
    Agent agent(dir, *view_,
                {"run", "--state-dir", (dir.path() / "state").string(), "--server-url", fake.url(),
                 "--enrollment-token", fake.enrollment_token()},
                binary.env);
    ASSERT_TRUE(agent.watch_until([&] { return !uploaded_results(fake).empty(); }, 120s)) << agent.output();
    const auto results = uploaded_results(fake);
    EXPECT_EQ(results.front()["result"], "passed") << results.front().dump();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.exit_code(30s), 0) << agent.output();
    expect_only_the_account(agent);
  }
}

TEST_F(ChromiumAccountProgram, ExploreOpensAPageInChromiumAsTheAccount) {
  make_account("qntacctex");
  if (HasFatalFailure() || IsSkipped()) return;
  for (const Binary& binary : binaries()) {
    SCOPED_TRACE(binary.name);
    TempDir dir("qn-acct");
    qn::testing::FakeServer fake;
    fake.add_pairing_code("qpc_e2e-account");
    fake.set_explore_long_poll(1s);
    Agent agent(dir, *view_, {"explore", "--pair", "qpc_e2e-account", "--server-url", fake.url()}, binary.env);
    fake.queue_explore_request(
        explore_request(1, "open", {{"start_url", site_.url("/")}, {"allow_hosts", nlohmann::json::array()}}));
    std::optional<std::string> opened;
    ASSERT_TRUE(agent.watch_until([&] { return (opened = fake.wait_for_explore_answer(uuid(1), 20ms)).has_value(); },
                                  120s))
        << agent.output();
    EXPECT_EQ(nlohmann::json::parse(*opened)["answer"]["title"], "account") << *opened;
    fake.queue_explore_request(explore_request(2, "do", {{"script", "print(app.readText('h1'));"}}));
    std::optional<std::string> done;
    ASSERT_TRUE(agent.watch_until([&] { return (done = fake.wait_for_explore_answer(uuid(2), 20ms)).has_value(); },
                                  60s))
        << agent.output();
    EXPECT_EQ(nlohmann::json::parse(*done)["answer"]["output"], "as the account\n") << *done;
    fake.queue_explore_request(explore_request(3, "close"));
    ASSERT_TRUE(agent.watch_until([&] { return fake.wait_for_explore_answer(uuid(3), 20ms).has_value(); }, 60s));
    agent.signal(SIGINT);
    EXPECT_EQ(agent.exit_code(60s), 0) << agent.output();
    expect_only_the_account(agent);
  }
}

}  // namespace
