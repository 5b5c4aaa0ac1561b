// The agent's own credentials (the enrollment token, the runner token, the
// pairing code) against a hostile server that echoes them, a broken
// agent.toml, a proxy in the environment and another user's server on the
// server's port: the whole program, with its
// console, its standard error, its service log and everything it sends back
// to the server checked. The server, the proxy and the pages are on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/foreign_listener.hpp"
#include "support/proc.hpp"
#include "support/system_account.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::eventually;
using qn::testing::FakeReply;
using qn::testing::FakeServer;
using qn::testing::read_text_file;
using qn::testing::TempDir;

// The agent as a child with its temp folder under `dir`, both streams in
// `dir`/console.txt; on the way out its group and every process that names
// the temp folder are killed.
class Agent {
 public:
  Agent(const std::vector<std::string>& args, const TempDir& dir, const std::vector<std::string>& more_env = {})
      : tmp_(dir.passable_folder("tmp")), console_(dir.path() / "console.txt"),
        child_(options(args, dir.path(), more_env)) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    child_.kill();
    qn::testing::kill_processes_mentioning(tmp_.string());
  }
  // The exit code after SIGTERM (-1 when it did not end in time).
  int stop() {
    child_.signal(SIGTERM);
    const auto status = child_.wait(30s);
    return status ? qn::testing::ChildProcess::exit_code(*status) : -1;
  }
  int wait() {
    const auto status = child_.wait(90s);
    return status ? qn::testing::ChildProcess::exit_code(*status) : -1;
  }
  std::string console() const { return read_text_file(console_); }

 private:
  static qn::testing::ChildOptions options(const std::vector<std::string>& args, const fs::path& dir,
                                           const std::vector<std::string>& more_env) {
    qn::testing::ChildOptions o;
    o.argv = {QN_AGENT_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.string(),
                                    "TMPDIR=" + (dir / "tmp").string(), "NO_COLOR=1"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    o.env = std::move(env);
    o.merge_error = true;
    o.output_file = dir / "console.txt";
    return o;
  }

  fs::path tmp_;
  fs::path console_;
  qn::testing::ChildProcess child_;
};

bool as_root() { return ::geteuid() == 0; }

// A reply that quotes the request's Authorization header back, as an error
// page might; the agent is told to come back in a second.
FakeReply echoing(int status, std::string body) {
  FakeReply r{status, {{"Retry-After", "1"}}, std::move(body)};
  r.echo_authorization = true;
  return r;
}

std::size_t requests_to(const FakeServer& fake, std::string_view endpoint) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.path == "/agent/v1/helper/" + std::string(endpoint) ? 1 : 0;
  return n;
}

// Every scripted echo of every endpoint was sent, and the agent has gone on
// past each of them.
bool past_every_echo(const FakeServer& fake) {
  for (const char* endpoint : {"enroll", "checkin", "config", "explore/poll", "results"}) {
    if (requests_to(fake, endpoint) < 2) return false;
  }
  return true;
}

std::string dead_url() { return "http://127.0.0.1:9/"; }

// ---------------------------------------------------------------------------

// A server echoes the token it was sent in the error body of enrollment,
// check-in, the config pull, the poll and the upload, and sends an
// exploration request whose op is the runner token: neither token reaches
// the console, standard error, the service log or any request body the agent
// sends back; their placeholders show where they were.
TEST(Tokens, AServerThatEchoesThemFindsThemNowhere) {
  for (const std::string command : {"run", "service"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    const fs::path state = dir.path() / "state";
    FakeServer fake;
    fake.set_next_checkin(1);
    // A journey every second whose page cannot be reached: a report to
    // upload every second.
    fake.assign_config("art", R"J({"abi":1,"revision":1,"journeys":[{"name":"web","interval":"1s","timeout":"10s",
      "browser":{"startUrl":")J" + dead_url() + R"J(","allowHosts":["127.0.0.1"]},
      "script":"app.step('a')","script_hash":"h"}]})J");
    const std::string body = R"({"error":"bad token {authorization}"})";
    for (const char* endpoint : {"enroll", "checkin", "config", "explore/poll", "results"}) {
      fake.push("/agent/v1/helper/" + std::string(endpoint), echoing(500, body));
    }
    std::vector<std::string> args;
    if (command == "run") {
      args = {"run", "--state-dir", state.string(), "--server-url", fake.url(), "--enrollment-token",
              fake.enrollment_token(), "--explore"};
      if (as_root()) args.push_back("--no-sandbox");
    } else {
      const fs::path config = dir.write(
          "agent.toml", "server_url = \"" + fake.url() + "\"\nenrollment_token = \"" + fake.enrollment_token() +
                            "\"\nstate_dir = \"" + state.string() + "\"\nexplore = true\n" +
                            (as_root() ? "no_sandbox = true\n" : ""));
      fs::permissions(config, fs::perms(0600));  // it holds the enrollment token
      args = {"service", "--config", config.string()};
    }
    Agent agent(args, dir);
    ASSERT_TRUE(eventually([&] { return !fake.issued_tokens().empty(); }, 60s)) << agent.console();
    const std::string runner = fake.issued_tokens().front();
    const std::string request = "00000000-0000-4000-8000-000000000001";
    fake.queue_explore_request(R"({"id":")" + request +
                               R"(","session":"00000000-0000-4000-8000-00000000000a","op":")" + runner +
                               R"(","body":{}})");
    const auto answer = fake.wait_for_explore_answer(request, 60s);
    ASSERT_TRUE(answer) << agent.console();
    EXPECT_NE(answer->find("unknown request <secret:runner_token>; update quarnel-agent"), std::string::npos)
        << *answer;
    EXPECT_TRUE(eventually([&] { return past_every_echo(fake) && requests_to(fake, "results") >= 2; }, 60s))
        << agent.console();
    EXPECT_EQ(agent.stop(), 0) << agent.console();

    std::vector<std::pair<std::string, std::string>> outputs = {{"console", agent.console()}};
    if (command == "service") outputs.emplace_back("service log", read_text_file(state / "logs" / "agent.log"));
    for (const auto& [name, text] : outputs) {
      SCOPED_TRACE(name);
      EXPECT_EQ(text.find(fake.enrollment_token()), std::string::npos) << text;
      EXPECT_EQ(text.find(runner), std::string::npos) << text;
    }
    // The echoes were logged, masked.
    const std::string& log = outputs.back().second;
    for (const std::string line : {"enrollment: HTTP 500: {\"error\":\"bad token Bearer <secret:enrollment_token>\"}",
                                   "checkin: HTTP 500: {\"error\":\"bad token Bearer <secret:runner_token>\"}",
                                   "pulling the config: HTTP 500: {\"error\":\"bad token Bearer <secret:runner_token>\"}",
                                   "exploration poll: HTTP 500: {\"error\":\"bad token Bearer <secret:runner_token>\"}",
                                   "posting results: HTTP 500: {\"error\":\"bad token Bearer <secret:runner_token>\"}"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // What went back to the server: check-ins, answers, reports.
    for (const auto& r : fake.requests()) {
      EXPECT_EQ(r.body.find(fake.enrollment_token()), std::string::npos) << r.path << ": " << r.body;
      EXPECT_EQ(r.body.find(runner), std::string::npos) << r.path << ": " << r.body;
    }
  }
}

// The explore command pairs with a code the server echoes when it refuses
// it: the error on standard error shows the code's placeholder.
TEST(Tokens, APairingCodeTheServerEchoesIsNotPrinted) {
  TempDir dir;
  FakeServer fake;
  const std::string code = "qpc_e2e-echoed-pairing-code";
  fake.add_pairing_code(code);
  fake.push("/agent/v1/helper/enroll", echoing(500, "pairing failed for {authorization}"));
  std::vector<std::string> args = {"explore", "--pair", code, "--server-url", fake.url()};
  if (as_root()) args.push_back("--no-sandbox");
  Agent agent(args, dir);
  EXPECT_EQ(agent.wait(), 1);
  const std::string console = agent.console();
  EXPECT_NE(console.find("error: HTTP 500: pairing failed for Bearer <secret:pairing_code>\n"), std::string::npos)
      << console;
  EXPECT_EQ(console.find("e2e-echoed-pairing-code"), std::string::npos) << console;
}

// agent.toml with a syntax error on the token's line: the error names the
// file, line and column and the reader's complaint, never the token.
TEST(Tokens, AnAgentTomlErrorOnTheTokensLineShowsNoToken) {
  TempDir dir;
  const fs::path config = dir.write(
      "agent.toml", "server_url = \"https://q.example\"\nenrollment_token = \"qet_e2e-do-not-print-me\n");
  Agent agent({"run", "--config", config.string()}, dir);
  EXPECT_EQ(agent.wait(), 1);
  const std::string console = agent.console();
  EXPECT_EQ(console.rfind("error: " + config.string() + ": TOML parse error at line 2, column 20\n", 0), 0u)
      << console;
  EXPECT_EQ(console.find("do-not-print-me"), std::string::npos) << console;
}

// agent.toml that others may read while it holds the token, or with the
// token under a misspelt key or in an inline table: `run` stops with one
// error line (or the reader's quoted place) and never prints the token.
TEST(Tokens, AnAgentTomlOthersMayReadOrThatIsWrongNeverPrintsItsToken) {
  struct Case {
    std::string name;
    std::string text;
    unsigned mode;
    std::string first_line;  // PATH for the file's path
  };
  const std::string url = "server_url = \"https://q.example\"\n";
  const std::string me = as_root() ? "root" : "uid " + std::to_string(::geteuid());
  const std::vector<Case> cases = {
      {"readable by others", url + "enrollment_token = \"qet_e2e-do-not-print-me\"\n", 0644,
       "error: agent.toml PATH is readable by other users (mode 0644, owner " + me +
           "); it holds the enrollment token, and a file that holds a credential must belong to root or to the "
           "agent's user and give its group and others no permission: run chmod 600 PATH\n"},
      {"misspelt key", url + "enrollment_tokn = \"qet_e2e-do-not-print-me\"\n", 0600,
       "error: PATH: TOML parse error at line 2, column 1\n"},
      {"inline table", url + "desktop_user = { enrollment_token = \"qet_e2e-do-not-print-me\" }\n", 0600,
       "error: PATH: TOML parse error at line 2, column 16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path config = dir.write("agent.toml", c.text);
    fs::permissions(config, fs::perms(c.mode));
    Agent agent({"run", "--config", config.string()}, dir);
    EXPECT_EQ(agent.wait(), 1);
    const std::string console = agent.console();
    std::string want = c.first_line;
    for (auto at = want.find("PATH"); at != std::string::npos; at = want.find("PATH", at + config.string().size())) {
      want.replace(at, 4, config.string());
    }
    EXPECT_EQ(console.rfind(want, 0), 0u) << console;
    EXPECT_EQ(console.find("do-not-print-me"), std::string::npos) << console;
  }
}

// A proxy in every proxy variable: requests to a server on this computer
// go to it directly, so the proxy never sees the runner API nor its tokens.
TEST(Tokens, AServerOnThisComputerIsNeverReachedThroughAProxy) {
  TempDir dir;
  FakeServer fake;
  qn::testing::ConnectProxy proxy;
  std::vector<std::string> env;
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    env.push_back(std::string(v) + "=" + proxy.url());
  }
  std::vector<std::string> args = {"run", "--state-dir", (dir.path() / "state").string(), "--server-url", fake.url(),
                                   "--enrollment-token", fake.enrollment_token()};
  if (as_root()) args.push_back("--no-sandbox");
  Agent agent(args, dir, env);
  EXPECT_TRUE(eventually([&] { return requests_to(fake, "checkin") >= 1; }, 60s)) << agent.console();
  EXPECT_EQ(agent.stop(), 0) << agent.console();
  const auto got = fake.requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().target, "/agent/v1/helper/enroll");
  EXPECT_EQ(got.front().header("authorization"), "Bearer " + fake.enrollment_token());
  // Chromium's own requests are the browser's business; none of the
  // runner API's may be among what reached the proxy.
  const std::string authority = "127.0.0.1:" + std::to_string(fake.port());
  for (const auto& line : proxy.request_lines()) {
    EXPECT_EQ(line.find(authority), std::string::npos) << line;
    EXPECT_EQ(line.find("/agent/v1/helper"), std::string::npos) << line;
  }
}

// Another local user holds the port of the server on this computer: before
// the first start, the explore command's pairing fails without sending its
// code; and a runner whose server went down sends it nothing of its runner
// token, its check-ins, polls or reports, while it keeps trying. The error
// names the port and that user's uid.
TEST(Tokens, AnotherUsersServerOnTheServersPortIsSentNothing) {
  if (!as_root()) GTEST_SKIP() << "a server of another account needs root to make the account";
  qn::testing::ScopedSystemAccount account("qnte2eportown");
  ASSERT_TRUE(account.made()) << account.error();
  using Accepting = qn::testing::ForeignListener::Accepting;
  const auto refusal = [&](std::uint16_t port) {
    return "): port " + std::to_string(port) + " on this computer belongs to uid " +
           std::to_string(account.ids().uid) + ", neither root nor this agent's user: nothing was sent";
  };
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };

  {
    SCOPED_TRACE("explore, paired while another user holds the port");
    qn::testing::ForeignListener other(account.ids().uid, account.ids().gid, Accepting::at_once);
    ASSERT_TRUE(other.listening()) << other.error();
    const std::string url = "http://127.0.0.1:" + std::to_string(other.port());
    TempDir dir;
    std::vector<std::string> args = {"explore", "--pair", "qpc_e2e-foreign-port", "--server-url", url, "--no-sandbox"};
    Agent agent(args, dir);
    EXPECT_EQ(agent.wait(), 1);
    const std::string console = agent.console();
    EXPECT_NE(console.find("error: error sending request for url (" + url + "/agent/v1/helper/enroll" +
                           refusal(other.port()) + "\n"),
              std::string::npos)
        << console;
    const auto seen = other.stop();
    ASSERT_TRUE(seen);
    EXPECT_GE(seen->connections, 1u);
    EXPECT_EQ(seen->bytes, 0u);
  }

  {
    SCOPED_TRACE("run, its server down and its port taken");
    TempDir dir;
    std::optional<FakeServer> fake(std::in_place);
    fake->set_next_checkin(1);
    const std::uint16_t port = fake->port();
    std::vector<std::string> args = {"run", "--state-dir", (dir.path() / "state").string(), "--server-url",
                                     fake->url(), "--enrollment-token", fake->enrollment_token(), "--explore",
                                     "--no-sandbox"};
    Agent agent(args, dir);
    ASSERT_TRUE(eventually([&] { return requests_to(*fake, "checkin") >= 1; }, 60s)) << agent.console();
    const std::string runner = fake->issued_tokens().front();
    fake.reset();
    qn::testing::ForeignListener other(account.ids().uid, account.ids().gid, Accepting::at_once, port);
    ASSERT_TRUE(other.listening()) << other.error();
    // Refused, and tried again.
    EXPECT_TRUE(eventually([&] { return count(agent.console(), refusal(port)) >= 3; }, 90s)) << agent.console();
    EXPECT_EQ(agent.stop(), 0) << agent.console();
    const auto seen = other.stop();
    ASSERT_TRUE(seen);
    EXPECT_GE(seen->connections, 1u);
    EXPECT_EQ(seen->bytes, 0u);
    EXPECT_EQ(agent.console().find(runner), std::string::npos);
  }
}

}  // namespace
