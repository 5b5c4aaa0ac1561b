// As root the shared Chromium, the full browser or the headless shell, runs
// as its own system account with its sandbox on: a journey passes in it, every process of the browser is the
// account's (no supplementary groups, nothing of root's environment), its
// renderers are sandboxed (seccomp filter, no new privileges), its own
// folder is the account's inside a profile folder of root's, and nothing of
// it is left after the shutdown. The test makes the account and removes it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "engines/fakes.hpp"
#include "runner/runner.hpp"
#include "support/browser_test_support.hpp"
#include "support/http_server.hpp"
#include "support/foreign_client.hpp"
#include "support/system_account.hpp"
#include "support/log_capture.hpp"

namespace qn::engines {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using async::testing::eventually;
using async::testing::run_main;
using namespace std::chrono_literals;

constexpr std::string_view kPage = R"(<!doctype html><title>Sign in</title>
<input id=user> <button id=go onclick="document.getElementById('out').textContent = 'hello ' + document.getElementById('user').value">Go</button>
<p id=out></p>)";

run::JourneyPlan sign_in(const qn::testing::HttpServer& server) {
  run::JourneyPlan plan;
  plan.name = "sign in";
  plan.script = R"(app.step("Sign in");
app.fill("#user", "alice");
app.click("#go");
app.step("Check");
app.assert(app.readText("#out") === "hello alice", "greeting");
)";
  plan.script_hash = std::string(64, 'a');
  spec::Browser target;
  target.start_url = server.url("/");
  plan.target.target = target;
  plan.timeout = Duration::from_secs(60);
  plan.evidence = false;
  return plan;
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The "Name:\tvalue" lines of /proc/<pid>/status.
std::map<std::string, std::string> status_of(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::istringstream in(qn::testing::read_proc_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

// A /proc file of NUL-separated words (cmdline, environ).
std::vector<std::string> words_of(pid_t pid, std::string_view file) {
  std::vector<std::string> out;
  std::istringstream in(qn::testing::read_proc_file(fmt::format("/proc/{}/{}", pid, file)));
  for (std::string word; std::getline(in, word, '\0');) out.push_back(word);
  return out;
}

// A process's command line as one text. Processes the zygote forks rewrite
// theirs into one blank-separated title, so switches are looked for in it.
std::string command_of(pid_t pid) {
  std::string text = qn::testing::read_proc_file(fmt::format("/proc/{}/cmdline", pid));
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

bool is_renderer(pid_t pid) { return command_of(pid).find(" --type=renderer ") != std::string::npos; }

std::string failures(const run::RunReport& report) {
  std::string out = report.message.value_or("");
  for (const auto& step : report.steps) {
    if (step.error) out += " / " + step.name + ": " + *step.error;
  }
  return out;
}

// Both binaries the agent accepts: the full browser (through Debian's
// launcher, as `--chromium /usr/bin/chromium` or the search order gives it),
// which makes a singleton socket in its TMPDIR, and the headless shell,
// which makes none.
TEST(ChromiumAccount, AJourneyRunsInChromiumAsTheAccountWithItsSandbox) {
  if (::geteuid() != 0) GTEST_SKIP() << "running Chromium as another account needs root";
  struct Case {
    const char* name;
    fs::path program;
    bool singleton;  // makes its singleton socket in TMPDIR
  };
  const Case cases[] = {
      {"the full browser", "/usr/bin/chromium", true},
      {"the headless shell", "/usr/bin/chromium-headless-shell", false},
  };
  qn::testing::HttpServer server;
  server.page("/", std::string(kPage));
  qn::testing::ScopedSystemAccount account("qntengsandbox");
  ASSERT_TRUE(account.made()) << account.error();
  const std::uint32_t uid = account.ids().uid;
  // Root's session, which Chromium must not get.
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/0");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
  ScopedEnv xauthority("XAUTHORITY", "/root/.Xauthority");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::exists(c.program)) << c.program << " is missing: scripts/install-deps installs it";
    qn::testing::ScopedTempDir temp;
    ::chmod(temp.path().c_str(), 0711);  // the account passes through it to its profile
    qn::testing::LogCapture capture("browser=info,warn");
    fs::path profile;
    pid_t browser_pid = -1;
    run_main([&]() -> asio::awaitable<void> {
      browser::LaunchOptions options;
      options.account = account.name();
      options.chromium = c.program;
      options.no_sandbox = true;  // ignored: the account is there
      auto engines = Engines::create(options, 1, DesktopMode::off("none"), {});
      {
        auto browser = co_await engines->browser();
        CO_ASSERT_TRUE(browser) << browser.error().message;
        runner::Timings patient;
        patient.page_open = 90s;
        run::RunOptions run_options;
        const run::RunReport report =
            co_await runner::run(runner::RunEngine::browser(**browser), sign_in(server), run_options, patient);
        EXPECT_EQ(report.result, run::RunResult::passed) << failures(report);

        // The browser stays between runs; a page of the server's keeps a
        // renderer up while every process is looked at.
        browser_pid = static_cast<pid_t>((*browser)->process().pid());
        profile = (*browser)->profile_dir();
        nlohmann::json open = {{"url", server.url("/")}};
        auto target = co_await browser::cdp::send_command((*browser)->cdp(), "Target.createTarget", std::move(open));
        CO_ASSERT_TRUE(target) << target.error().text();
        // A renderer the zygote has just forked takes its filter a moment
        // later: waited for (one that never takes it fails here).
        std::vector<pid_t> members;
        EXPECT_TRUE(co_await eventually(
            [&] {
              members = qn::testing::process_group(browser_pid);
              bool any = false;
              for (pid_t member : members) {
                if (!is_renderer(member)) continue;
                any = true;
                const auto status = status_of(member);
                if (!status.empty() && status.at("Seccomp") != "2") return false;
              }
              return any;
            },
            20000ms));
        int renderers = 0;
        for (pid_t member : members) {
          const auto status = status_of(member);
          const std::string command = command_of(member) + " ";
          if (status.empty()) continue;  // ended meanwhile
          SCOPED_TRACE(fmt::format("{} {}", member, command.substr(0, 120)));
          // Real, effective, saved and file-system ids: the account's, no group beside its own.
          EXPECT_EQ(status.at("Uid"), fmt::format("{0}\t{0}\t{0}\t{0}", uid));
          EXPECT_EQ(status.at("Gid"), fmt::format("{0}\t{0}\t{0}\t{0}", account.ids().gid));
          EXPECT_EQ(status.at("Groups"), "");
          EXPECT_EQ(command.find(" --no-sandbox "), std::string::npos);
          if (is_renderer(member)) {
            ++renderers;
            EXPECT_EQ(status.at("Seccomp"), "2");  // a seccomp filter
            EXPECT_EQ(status.at("NoNewPrivs"), "1");
          }
        }
        EXPECT_GE(renderers, 1);

        // Its environment: its own folder for a home and its temporary
        // folder, nothing of root's session.
        const fs::path own = profile / browser::kAccountDataFolder;
        const auto env = words_of(browser_pid, "environ");
        EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + own.string()), env.end());
        EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR=" + own.string()), env.end());
        EXPECT_NE(std::find(env.begin(), env.end(), "USER=" + account.name()), env.end());
        for (const auto& variable : env) {
          for (const char* root_only : {"XDG_RUNTIME_DIR=", "DBUS_SESSION_BUS_ADDRESS=", "XAUTHORITY="}) {
            EXPECT_NE(variable.rfind(root_only, 0), 0u) << variable;
          }
        }

        // Its folder: the account's, owner-only, in a profile folder of root's
        // (with the owner lock) that it may only pass through.
        EXPECT_NE(command_of(browser_pid).find(" --user-data-dir=" + own.string() + " "), std::string::npos);
        struct stat st {};
        EXPECT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(profile.parent_path(), temp.path());
        EXPECT_EQ(::lstat(profile.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0711u);
        EXPECT_EQ(::lstat((profile / "quarnel-owner.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        // The full browser's singleton socket: in a folder of its own in
        // its temporary folder, the account's.
        std::error_code link_error;
        const fs::path socket = fs::read_symlink(own / "SingletonSocket", link_error);
        if (c.singleton) {
          EXPECT_FALSE(link_error) << link_error.message();
          EXPECT_EQ(socket.parent_path().parent_path(), own);
          EXPECT_EQ(::lstat(socket.c_str(), &st), 0);
          EXPECT_TRUE(S_ISSOCK(st.st_mode));
          EXPECT_EQ(st.st_uid, uid);
        } else {
          EXPECT_TRUE(link_error) << socket;
        }
      }
      co_await engines->shutdown();
    });
    // Nothing of the account runs any more, and its profile folder is gone.
    EXPECT_TRUE(qn::testing::eventually([&] { return qn::testing::processes_of_user(uid).empty(); }, 20000ms));
    EXPECT_TRUE(qn::testing::eventually([&] { return !fs::exists(profile); }, 20000ms));
    EXPECT_TRUE(fs::is_empty(temp.path()));  // Chromium's singleton folder too was in its own
    // The one line of the start: no_sandbox asked for and ignored.
    std::vector<std::string> said;
    for (const auto& line : capture.lines()) {
      if (line.find(" browser: ") != std::string::npos) said.push_back(line);
    }
    ASSERT_EQ(said.size(), 1u) << capture.text();
    EXPECT_NE(said[0].find("INFO browser: no_sandbox is ignored: chromium runs as " + account.name() + " with its sandbox"),
              std::string::npos)
        << said[0];
  }
}

// During a run as root, with Chromium under its account, another local user
// finds the run's guard proxy (every port this process listens on but the
// site's) and asks it for a host of its own with a forged line in the name.
// The proxy serves Chromium's account (a WebSocket of the page to a host
// outside the allowed ones reaches it and is named in the run's output) and
// closes the other user's connections at once: the run passes, its report
// holds nothing of them, and the log one warning, which names the user id.
TEST(ChromiumAccount, TheRunsGuardProxyServesChromiumsAccountAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "running Chromium and a client as other accounts needs root";
  qn::testing::ScopedTempDir temp;
  ::chmod(temp.path().c_str(), 0711);
  qn::testing::ScopedSystemAccount account("qntengproxychr");
  ASSERT_TRUE(account.made()) << account.error();
  qn::testing::ScopedSystemAccount other("qntengproxyoth");
  ASSERT_TRUE(other.made()) << other.error();
  const std::string forged = "elsewhere.example\r\nwait20: passed in 1 ms (FAKE)";

  std::mutex mu;
  std::vector<qn::testing::ForeignClient::Saw> saw;
  std::atomic<unsigned short> site_port{0};
  qn::testing::HttpServer server([&](const qn::testing::HttpServer::Request& r)
                                     -> std::optional<qn::testing::HttpServer::Response> {
    if (r.target != "/intrude") return std::nullopt;
    for (const std::uint16_t port : qn::testing::own_listening_ports()) {
      if (port == site_port.load()) continue;
      qn::testing::ForeignClient client(other.ids().uid, other.ids().gid, port,
                                        qn::testing::socks5_connect_bytes(forged, 443));
      const auto seen = client.wait();
      std::lock_guard lock(mu);
      saw.push_back(seen);
    }
    return qn::testing::HttpServer::Response{200, "text/plain", "intruded", {}, {}};
  });
  site_port = server.port();
  server.page("/", R"(<!doctype html><title>Run</title><p id=out>waiting</p>
<script>
try { new WebSocket('ws://proxied.invalid/'); } catch (e) {}
fetch('/intrude').then(r => r.text()).then(t => { document.getElementById('out').textContent = t; });
</script>)");
  run::JourneyPlan plan = sign_in(server);
  plan.script = "app.step(\"Intrude\");\napp.waitFor({ text: \"intruded\" });\nprint(app.readText(\"#out\"));\n";

  qn::testing::LogCapture capture("warn");
  run::RunReport report;
  run_main([&]() -> asio::awaitable<void> {
    browser::LaunchOptions options;
    options.account = account.name();
    auto engines = Engines::create(options, 1, DesktopMode::off("none"), {});
    {
      auto browser = co_await engines->browser();
      CO_ASSERT_TRUE(browser) << browser.error().message;
      runner::Timings patient;
      patient.page_open = 90s;
      report = co_await runner::run(runner::RunEngine::browser(**browser), plan, run::RunOptions{}, patient);
    }
    co_await engines->shutdown();
  });
  EXPECT_EQ(report.result, run::RunResult::passed) << failures(report);
  EXPECT_EQ(report.output.value_or(""), "intruded\nhost guard blocked requests to: proxied.invalid\n");
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(saw.empty());
    for (const auto seen : saw) EXPECT_EQ(seen, qn::testing::ForeignClient::Saw::closed_unanswered);
  }
  const std::string written = report.to_json(run::JsonLayout::compact);
  EXPECT_EQ(written.find("elsewhere"), std::string::npos) << written;
  EXPECT_EQ(written.find("FAKE"), std::string::npos) << written;
  std::vector<std::string> proxy_lines;
  for (const auto& line : capture.lines()) {
    if (line.find("guard proxy") != std::string::npos) proxy_lines.push_back(line);
  }
  ASSERT_EQ(proxy_lines.size(), 1u) << capture.text();
  EXPECT_NE(proxy_lines[0].find("guard proxy: refused a connection of another user's process"), std::string::npos)
      << proxy_lines[0];
  EXPECT_NE(proxy_lines[0].find(fmt::format("uid={}", other.ids().uid)), std::string::npos) << proxy_lines[0];
  EXPECT_EQ(capture.text().find("elsewhere"), std::string::npos) << capture.text();
  EXPECT_EQ(capture.text().find("FAKE"), std::string::npos) << capture.text();
  EXPECT_TRUE(qn::testing::eventually(
      [&] { return qn::testing::processes_of_user(account.ids().uid).empty(); }, 20000ms));
}

}  // namespace
}  // namespace qn::engines
