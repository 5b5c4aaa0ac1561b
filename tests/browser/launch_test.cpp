// Chromium's start and close against a stand-in Chromium (a shell script)
// whose DevTools pipes the test plays through two FIFOs: the argument list,
// the exit message with the last 20 lines, the time limits, lossy output, and
// that no process or profile folder is left behind on any road.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/browser_test_support.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/log_budget.hpp"
#include "core/uuid.hpp"
#include "browser/browser.hpp"
#include "support/devtools_peer.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/root_program_dir.hpp"
#include "support/test_account.hpp"

namespace qn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::eventually_async;
using testing::folder_gone;
using testing::process_gone;
using testing::profile_folders;
using testing::run_on_runtime;

constexpr std::string_view kPipesClosed =
    "browser connection: chromium closed its devtools pipes before it answered and kept running";

// The stand-in where the tests' user may start it: as root a copy in a
// folder whose way root alone may change, as root runs no other program (the
// checkout's own way may be another user's, as a clone under /tmp is), made
// once for the test program; otherwise the fixture itself.
struct FakeChromium {
  std::optional<testing::RootProgramDir> programs;
  std::filesystem::path path;
  std::string why_not;  // as root: why no copy could be made

  FakeChromium() {
    const std::filesystem::path fixture = std::filesystem::path(QN_FIXTURES_DIR) / "fake-chromium" / "chromium";
    if (::geteuid() != 0) {
      path = fixture;
      return;
    }
    programs.emplace("qn-fake-chromium");
    why_not = programs->why_not();
    if (!why_not.empty()) return;
    std::ifstream in(fixture, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    path = programs->program("chromium", text.str());
  }
};

const FakeChromium& fake_chromium() {
  static const FakeChromium fake;
  return fake;
}

// For every test that starts the stand-in.
#define SKIP_WITHOUT_FAKE_CHROMIUM() \
  if (!fake_chromium().why_not.empty()) GTEST_SKIP() << fake_chromium().why_not

// As root the stand-in runs as root's own Chromium, which gets root's
// environment alone: its FAKE_CHROMIUM_* settings go to the file beside its
// copy that it reads (the program's name and ".env"), as they are now in
// this process's environment.
void write_fake_settings() {
  if (!fake_chromium().programs || !fake_chromium().why_not.empty()) return;
  std::string text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (entry.rfind("FAKE_CHROMIUM_", 0) != 0 || eq == std::string::npos) continue;
    std::string quoted = "'";
    for (char c : entry.substr(eq + 1)) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += entry.substr(0, eq) + "=" + quoted + "'\n";
  }
  std::ofstream(fake_chromium().path.string() + ".env", std::ios::trunc) << text;
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
    if (name_.rfind("FAKE_CHROMIUM_", 0) == 0) write_fake_settings();
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    if (name_.rfind("FAKE_CHROMIUM_", 0) == 0) write_fake_settings();
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

browser::LaunchOptions fake_options() {
  browser::LaunchOptions options;
  options.chromium = fake_chromium().path;
  // As root the stand-in runs as root, which only no_sandbox allows, and not
  // as Chromium's account where this computer has one.
  options.no_sandbox = ::geteuid() == 0;
  options.account.clear();
  return options;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The two pids the stand-in writes: the script (then `sleep`) and its helper.
std::pair<long, long> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  long a = -1, b = -1;
  in >> a >> b;
  return {a, b};
}

// A responder that answers every command with `result`, by method.
testing::DevToolsPeer::Responder answer_with(std::map<std::string, nlohmann::json> results) {
  return [results](const std::string& text) {
    auto command = nlohmann::json::parse(text);
    nlohmann::json answer = {{"id", command["id"]}};
    auto it = results.find(command["method"].get<std::string>());
    if (it == results.end()) return std::vector<std::string>{};
    answer["result"] = it->second;
    return std::vector<std::string>{answer.dump()};
  };
}

// The stand-in in its "devtools" mode, with the test on the other side of
// its DevTools pipes (two FIFOs in `dir`).
struct FakeDevTools {
  explicit FakeDevTools(const std::filesystem::path& dir)
      : peer(std::make_shared<testing::DevToolsPeer>(dir / "commands", dir / "answers")),
        mode("FAKE_CHROMIUM_MODE", "devtools"),
        commands("FAKE_CHROMIUM_COMMANDS", (dir / "commands").string()),
        answers("FAKE_CHROMIUM_ANSWERS", (dir / "answers").string()) {}
  std::shared_ptr<testing::DevToolsPeer> peer;
  ScopedEnv mode;
  ScopedEnv commands;
  ScopedEnv answers;
};

Result<browser::BrowserHandle> launch_now(browser::LaunchOptions options, browser::Timings timings = {}) {
  std::optional<Result<browser::BrowserHandle>> out;
  run_on_runtime([&]() -> asio::awaitable<void> {
    out.emplace(co_await browser::launch(options, timings));
  });
  return std::move(*out);
}

TEST(BrowserLaunch, ArgumentListAndFailedStartLeavesNothing) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  testing::ScopedTempDir temp;
  const auto args_file = temp.path() / "args.txt";
  ScopedEnv mode("FAKE_CHROMIUM_MODE", "args");
  ScopedEnv file("FAKE_CHROMIUM_ARGS_FILE", args_file.string());

  auto options = fake_options();
  options.no_sandbox = true;
  options.chromium_args = {"--lang=de", "--headless"};
  auto result = launch_now(options);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().text(), "chromium exited before listening: first\nsecond");

  const auto args = read_lines(args_file);
  ASSERT_GE(args.size(), 2u);
  const std::regex dir_arg("--user-data-dir=(.*/quarnel-chromium-[0-9a-f]{10})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(args[1], m, dir_arg)) << args[1];
  const std::filesystem::path profile = m[1].str();
  EXPECT_EQ(profile.parent_path(), temp.path());
  EXPECT_EQ(args, browser::chromium_args(options, profile));
  EXPECT_EQ(args.back(), "--headless");  // the extra arguments end the list: no startup address

  // The stand-in filled the folder; the failed launch removed it.
  EXPECT_TRUE(folder_gone(profile));
  EXPECT_TRUE(profile_folders(temp.path()).empty());
}

// Chromium never sees the agent's secrets in its environment.
TEST(BrowserLaunch, ChromiumGetsNoSecretVariables) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  testing::ScopedTempDir temp;
  const auto env_file = temp.path() / "env.txt";
  ScopedEnv mode("FAKE_CHROMIUM_MODE", "env");
  ScopedEnv file("FAKE_CHROMIUM_ARGS_FILE", env_file.string());
  ScopedEnv secret("QUARNEL_SECRET_PASSWORD", "s3cret-pw");
  ScopedEnv token("QUARNEL_ENROLLMENT_TOKEN", "qet_s3cret");
  ScopedEnv code("QUARNEL_PAIRING_CODE", "s3cret-code");
  ScopedEnv runner_token("QUARNEL_HELPER_TOKEN", "qht_s3cret");
  ScopedEnv kept("QUARNEL_SERVER_URL", "https://q.test");
  auto result = launch_now(fake_options());
  ASSERT_TRUE(result.has_error());
  const auto lines = read_lines(env_file);
  ASSERT_FALSE(lines.empty()) << "the stand-in wrote no environment";
  // Another user's Chromium has the agent's environment but its secrets;
  // root's own has root's alone, none of the caller's variables.
  const bool passed_on = ::geteuid() != 0;
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "QUARNEL_SERVER_URL=https://q.test") != lines.end(), passed_on);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "FAKE_CHROMIUM_MODE=env") != lines.end(), passed_on);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_NE(line.rfind("QUARNEL_SECRET_", 0), 0u) << line;
  }
}

TEST(BrowserLaunch, ExitMessageKeepsTheLastTwentyLines) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  struct Case {
    std::string mode;
    int lines;
    std::string expected;
    int long_line = 0;  // a line of this many "x" first
  };
  std::string last20;
  for (int i = 6; i <= 25; ++i) last20 += (i > 6 ? "\n" : "") + fmt::format("line {}", i);
  const std::vector<Case> cases = {
      {"lines", 25, "chromium exited before listening: " + last20},
      {"lines", 1, "chromium exited before listening: line 1"},
      {"quiet", 0, "chromium exited before listening"},
      // An overlong line is cut at 8192 bytes; the lines after it are whole.
      {"lines", 1, "chromium exited before listening: " + std::string(8192, 'x') + "\nline 1", 20000},
  };
  for (const auto& c : cases) {
    testing::ScopedTempDir temp;
    ScopedEnv mode("FAKE_CHROMIUM_MODE", c.mode);
    ScopedEnv lines("FAKE_CHROMIUM_LINES", std::to_string(c.lines));
    ScopedEnv long_line("FAKE_CHROMIUM_LONG", c.long_line ? std::to_string(c.long_line) : "");
    auto result = launch_now(fake_options());
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().text(), c.expected);
    EXPECT_TRUE(profile_folders(temp.path()).empty()) << c.mode << c.lines;
  }
}

TEST(BrowserLaunch, SilentChromiumHitsTheStartLimitAndIsEnded) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  testing::ScopedTempDir temp;
  const auto pids_file = temp.path() / "pids";
  ScopedEnv mode("FAKE_CHROMIUM_MODE", "silent");
  ScopedEnv pids("FAKE_CHROMIUM_PIDS", pids_file.string());
  browser::Timings timings;
  timings.start_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto result = launch_now(fake_options(), timings);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().text(), "chromium did not start within 0.3s");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 60s);  // ended at its limit, not left to run: even a busy machine is far quicker
  const auto pids_read = read_pids(pids_file);
  const long script = pids_read.first, helper = pids_read.second;
  EXPECT_TRUE(process_gone(script));
  // The whole group went: the helper, no child of ours, dies on its own time.
  EXPECT_TRUE(eventually([&] { return process_gone(helper); }));
  EXPECT_TRUE(profile_folders(temp.path()).empty());
}

// A Chromium that closes its DevTools pipes and stays alive is not waited
// for up to the start limit: the start fails well before it, says why, and
// ends the process group.
TEST(BrowserLaunch, ClosedPipesOfARunningChromiumFailTheStartAtOnce) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  testing::ScopedTempDir temp;
  const auto pids_file = temp.path() / "pids";
  ScopedEnv mode("FAKE_CHROMIUM_MODE", "unpiped");
  ScopedEnv pids("FAKE_CHROMIUM_PIDS", pids_file.string());
  const browser::Timings timings;  // the system's 30 s limit
  const auto start = std::chrono::steady_clock::now();
  auto result = launch_now(fake_options(), timings);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().text(), kPipesClosed);
  EXPECT_LT(took, timings.start_limit / 2);
  const auto pids_read = read_pids(pids_file);
  const long script = pids_read.first, helper = pids_read.second;
  ASSERT_GT(script, 0);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(process_gone(script));
  EXPECT_TRUE(eventually([&] { return process_gone(helper); }));
  EXPECT_TRUE(profile_folders(temp.path()).empty());
}

TEST(BrowserLaunch, DefaultStartLimitText) {
  // The system's own limit reads "30s".
  EXPECT_EQ(browser::Timings{}.start_limit, 30s);
  EXPECT_EQ(browser::Timings{}.close_answer_limit, 5s);
  EXPECT_EQ(browser::Timings{}.close_exit_limit, 5s);
}

TEST(BrowserLaunch, AnsweredVersionStartsItAndOutputIsLoggedAtTrace) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  testing::ScopedTempDir temp;
  FakeDevTools fake(temp.path());
  fake.peer->set_responder(answer_with({{"Browser.getVersion", {{"product", "HeadlessChrome/120.0.6099.109"}}}}));
  const auto pids_file = temp.path() / "pids";
  ScopedEnv pids("FAKE_CHROMIUM_PIDS", pids_file.string());
  ScopedEnv after("FAKE_CHROMIUM_AFTER", "one\\ntwo \\377 bytes\\n\\nfour\\n");

  qn::testing::LogCapture capture("chromium=trace,warn");
  std::filesystem::path profile;
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto result = co_await browser::launch(fake_options());
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    if (!result) co_return;
    browser::BrowserHandle handle = std::move(*result);
    EXPECT_EQ(handle.version(), "120.0.6099.109");
    EXPECT_TRUE(browser::is_alive(handle));
    profile = handle.profile_dir();
    EXPECT_TRUE(std::filesystem::exists(profile / "Default" / "Preferences"));
    // Every line reaches the log, before the answer and after it, in order,
    // decoded lossily. The lines after the answer are logged by a task on
    // this one's strand, so the wait must not hold the thread.
    EXPECT_TRUE(co_await eventually_async([&] { return capture.lines().size() >= 6; }));
  });
  std::vector<std::string> messages;
  for (const auto& line : capture.lines()) {
    const auto at = line.find("chromium: ");
    if (at != std::string::npos && line.find("TRACE") != std::string::npos) {
      messages.push_back(line.substr(at + 10));
    }
  }
  const std::vector<std::string> expected = {"wrapper noise", "bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here",
                                             "one", "two \xEF\xBF\xBD bytes", "", "four"};
  EXPECT_EQ(messages, expected) << capture.text();
  EXPECT_EQ(fake.peer->received_count(), 1u);

  // The handle was dropped at the end of the task: group killed, folder removed.
  const auto pids_read = read_pids(pids_file);
  const long script = pids_read.first, helper = pids_read.second;
  EXPECT_TRUE(eventually([&] { return process_gone(script) && process_gone(helper); }));
  EXPECT_TRUE(eventually([&] { return folder_gone(profile); }));
}

// A page writes to its console as often and as long as it likes, and
// Chromium prints each line: its output reaches the log under a budget, each
// line cut, and the lines left out are counted once, when the output ends,
// whether the flood comes after the start or while the start still reads it
// (the answer held until the flood is written). The test's budget allows 10
// lines on a clock that does not move; the process's own allows 200 a minute.
class BrowserLaunchFlood : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Table, BrowserLaunchFlood, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DuringTheStart" : "AfterTheStart"; });

TEST_P(BrowserLaunchFlood, ReachesTheLogBoundedAndCountedOnce) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  const bool during_start = GetParam();
  const auto shipped = browser::output_budget(browser::Timings{});
  EXPECT_EQ(shipped->bounds().lines, 200u);
  EXPECT_EQ(shipped->bounds().window, 60s);
  EXPECT_EQ(shipped->bounds().line_bytes, log::kMaxOutsideText);

  testing::ScopedTempDir temp;
  FakeDevTools fake(temp.path());
  const auto pids_file = temp.path() / "pids";
  auto answer = answer_with({{"Browser.getVersion", {{"product", "HeadlessChrome/120.0.6099.109"}}}});
  fake.peer->set_responder([answer, pids_file, during_start](const std::string& text) {
    // The stand-in writes its pids once the whole flood is written, which
    // the start's reading of the output lets it do.
    if (during_start) (void)eventually([&] { return read_pids(pids_file).second > 0; }, 2min);
    return answer(text);
  });
  ScopedEnv pids("FAKE_CHROMIUM_PIDS", pids_file.string());
  ScopedEnv flood("FAKE_CHROMIUM_FLOOD", "1000");
  // After a flood the start read, two more lines once the start is over: the
  // drain takes them, and the count of what was left out still comes once.
  const auto gate = temp.path() / "gate";
  ScopedEnv after_gate("FAKE_CHROMIUM_AFTER_GATE", during_start ? gate.string() : "");
  ScopedEnv after("FAKE_CHROMIUM_AFTER", during_start ? "after 1\\nafter 2\\n" : "");
  browser::Timings timings;
  log::LineBounds bounds;
  bounds.loud = bounds.lines = 10;
  timings.output_lines =
      std::make_shared<log::LineBudget>("chromium", log::Level::trace, std::make_shared<testing::ManualClock>(), bounds);
  qn::testing::LogCapture capture("chromium=trace,warn");
  // Two lines before the answer, then the flood.
  const std::size_t left_out = during_start ? 994 : 992;
  const std::string summary =
      fmt::format("TRACE chromium: {0} lines left out (more than 10 in 60 s) left_out={0}", left_out);
  long script = -1, helper = -1;
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto result = co_await browser::launch(fake_options(), timings);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    if (!result) co_return;
    // The stand-in writes its pids once the whole flood is written.
    EXPECT_TRUE(co_await eventually_async([&] { return read_pids(pids_file).second > 0; }, 2min));
    std::tie(script, helper) = read_pids(pids_file);
    if (during_start) {
      std::ofstream(gate).put('\n');
      const auto written = std::filesystem::path(gate.string() + ".done");
      EXPECT_TRUE(co_await eventually_async([&] { return std::filesystem::exists(written); }, 2min));
    }
    { browser::BrowserHandle dropped = std::move(*result); }  // kills the group: the output ends
    EXPECT_TRUE(co_await eventually_async(
        [&] {
          const std::string text = capture.text();
          return text.find(summary) != std::string::npos || text.size() > 64u * 1024u;
        },
        2min));
  });
  std::vector<std::string> logged;
  for (const auto& line : capture.lines()) {
    if (line.find(" chromium: ") != std::string::npos) logged.push_back(line.substr(line.find(' ') + 1));
  }
  std::vector<std::string> expected = {"TRACE chromium: wrapper noise",
                                       "TRACE chromium: bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here"};
  for (int i = 1; i <= 8; ++i) {
    const std::string start = fmt::format("flood {} ", i);
    expected.push_back("TRACE chromium: " + start + std::string(log::kMaxOutsideText - start.size(), 'x') +
                       "\u2026 line_bytes=1008");
  }
  expected.push_back(summary);
  EXPECT_EQ(logged, expected) << capture.text().substr(0, 4096);
  EXPECT_TRUE(eventually([&] { return process_gone(script) && process_gone(helper); }));
}

TEST(ProfileFolder, OwnerOnlyAndGoneBeforeTheProcessMayExit) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  testing::ScopedTempDir temp;
  FakeDevTools fake(temp.path());
  fake.peer->set_responder(answer_with({{"Browser.getVersion", {{"product", "HeadlessChrome/120.0.6099.109"}}}}));
  // A umask that would leave the folder open to everyone.
  const ::mode_t old_mask = ::umask(0);
  std::filesystem::path profile;
  std::size_t listed_while_alive = 0;
  std::size_t left = 99;
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto result = co_await browser::launch(fake_options());
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    if (!result) co_return;
    {
      browser::BrowserHandle handle = std::move(*result);
      profile = handle.profile_dir();
      listed_while_alive = browser::listed_profile_dirs();
      struct ::stat st {};
      EXPECT_EQ(::stat(profile.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // The handle is gone; its removal runs on a thread of its own, and the
    // exit path waits for it (bounded) instead of leaving the folder behind.
    left = browser::settle_profile_dirs(5s);
  });
  ::umask(old_mask);
  EXPECT_EQ(listed_while_alive, 1u);
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(folder_gone(profile));  // at once: no waiting here
  EXPECT_EQ(browser::listed_profile_dirs(), 0u);
}

// What the start makes of a Chromium that does not answer as it should.
TEST(BrowserLaunch, VersionThatDoesNotComeIsBoundedByTheStartLimit) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  enum class Does { never_answer, close_its_output, answer_an_error };
  const std::vector<std::pair<Does, std::string>> cases = {
      {Does::never_answer, "chromium did not start within 0.5s"},
      // Its pipes end but it runs on: no connection can be opened.
      {Does::close_its_output, std::string(kPipesClosed)},
      {Does::answer_an_error, "Browser.getVersion: not now"},
  };
  for (const auto& [does, text] : cases) {
    testing::ScopedTempDir temp;
    FakeDevTools fake(temp.path());
    if (does == Does::answer_an_error) {
      fake.peer->set_responder([](const std::string& command) {
        const auto id = nlohmann::json::parse(command)["id"];
        return std::vector<std::string>{
            nlohmann::json{{"id", id}, {"error", {{"code", -32000}, {"message", "not now"}}}}.dump()};
      });
    } else if (does == Does::close_its_output) {
      fake.peer->close_later();
    }
    const auto pids_file = temp.path() / "pids";
    ScopedEnv pids("FAKE_CHROMIUM_PIDS", pids_file.string());
    browser::Timings timings;
    // The limit is what the first case tests; for the others it only ends a
    // stand-in that did not do its part, and a busy machine may take seconds.
    timings.start_limit = does == Does::never_answer ? std::chrono::milliseconds(500) : std::chrono::milliseconds(60s);
    auto result = launch_now(fake_options(), timings);
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().text(), text);
    const auto pids_read = read_pids(pids_file);
    const long script = pids_read.first, helper = pids_read.second;
    EXPECT_TRUE(process_gone(script)) << text;
    EXPECT_TRUE(eventually([&] { return process_gone(helper); })) << text;
    EXPECT_TRUE(profile_folders(temp.path()).empty()) << text;
  }
}

TEST(BrowserLaunch, StartFailuresAndMissingExecutable) {
  testing::ScopedTempDir temp;
  // A configured path that does not exist: no search follows.
  auto missing = fake_options();
  missing.chromium = temp.path() / "no-such-chromium";
  auto result = launch_now(missing);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().text(),
            "chromium not found (set QUARNEL_CHROMIUM or the chromium path in the config)");

  // A file that cannot be executed is found but fails to start. As root it
  // lies where root alone may write, as every program root runs must.
  testing::RootProgramDir programs;
  if (::geteuid() == 0 && !programs.why_not().empty()) GTEST_SKIP() << programs.why_not();
  const auto plain = (::geteuid() == 0 ? programs.path() : temp.path()) / "plain-file";
  std::ofstream(plain) << "not a program";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_exec = fake_options();
  not_exec.chromium = plain;
  result = launch_now(not_exec);
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().text(),
            fmt::format("starting {}: Permission denied (os error 13)", plain.string()));
  EXPECT_TRUE(profile_folders(temp.path()).empty());

}

// As root, Chromium is started only from a file that root alone may
// change, however it was named: another user's program, or one on a way
// she may change, is refused with the file and its owner before anything
// is made or run.
TEST(BrowserLaunch, AsRootOnlyAProgramThatRootAloneMayChangeIsStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is root's, and giving a program to another account needs root";
  testing::TestAccount her("qntlaunchprog");
  ASSERT_TRUE(her.made()) << her.error();
  testing::RootProgramDir programs;
  if (!programs.why_not().empty()) GTEST_SKIP() << programs.why_not();
  testing::ScopedTempDir temp;
  const std::filesystem::path ran = programs.path() / "ran";
  const std::string script = "#!/bin/sh\n: > '" + ran.string() + "'\n";
  const std::string hint =
      "; install chromium where only root may write (as /usr/lib/chromium), or name such a program with "
      "--chromium or agent.toml's chromium";
  const std::string owner = fmt::format("uid {} ({})", her.uid(), her.name());
  struct Case {
    std::string name;
    bool configured;  // else CHROME_PATH names it
    bool hers;        // the file is hers; else it lies in the temporary folder
  };
  const std::vector<Case> cases = {
      {"configured, her program", true, true},
      {"CHROME_PATH, her program", false, true},
      {"CHROME_PATH, root's program in the temporary folder", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path program;
    std::string why;
    if (c.hers) {
      program = programs.program("chromium", script);
      ASSERT_EQ(::chown(program.c_str(), her.uid(), her.gid()), 0);
      why = fmt::format("chromium {} is refused: it is owned by {}, not by root; root runs only a program that "
                        "nobody else may change",
                        program.string(), owner);
    } else {
      program = temp.path() / "chromium";
      std::ofstream(program) << script;
      std::filesystem::permissions(program, std::filesystem::perms(0755));
      const auto tmp = temp.path().parent_path();
      struct stat st {};
      ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
      why = fmt::format("chromium {} is refused: the folder {} on its way is writable by others (mode {:04o}), so "
                        "others could replace it; root runs only a program that nobody else may change",
                        program.string(), tmp.string(), st.st_mode & 07777);
    }
    auto options = fake_options();
    options.chromium.reset();
    std::optional<ScopedEnv> chrome_path;
    if (c.configured) {
      options.chromium = program;
    } else {
      chrome_path.emplace("CHROME_PATH", program.string());
    }
    auto result = launch_now(options);
    ASSERT_TRUE(result.has_error());
    EXPECT_EQ(result.error().text(), why + hint);
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the program ran";
    EXPECT_TRUE(profile_folders(temp.path()).empty());
    std::filesystem::remove(program);
  }
}

TEST(BrowserLaunch, ProfileFolderThatCannotBeMadeGivesTheSystemText) {
  ScopedEnv tmp("TMPDIR", "/dev/null/nowhere");
  auto result = launch_now(fake_options());
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().text(), "Not a directory (os error 20)");
}

// A browser on the stand-in with scripted DevTools answers, for close tests.
struct CloseCase {
  std::string name;
  bool answer_close;       // the stand-in answers Browser.close
  bool exit_on_close;      // ... and the process exits right then
  std::chrono::milliseconds min, max;  // max: far above the limits, for a close that never ends them
};

TEST(BrowserClose, WaitsAreBoundedAndTheProcessIsKilled) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  const std::vector<CloseCase> cases = {
      {"exits at once", true, true, 0ms, 30s},
      {"answers but keeps running: killed after the exit limit", true, false, 400ms, 30s},
      {"never answers: killed after the answer limit", false, false, 300ms, 30s},
  };
  for (const auto& c : cases) {
    testing::ScopedTempDir temp;
    FakeDevTools fake(temp.path());
    std::atomic<long> pid{-1};
    fake.peer->set_responder([&](const std::string& text) {
      auto command = nlohmann::json::parse(text);
      const auto method = command["method"].get<std::string>();
      if (method == "Browser.getVersion") {
        return std::vector<std::string>{
            nlohmann::json{{"id", command["id"]}, {"result", {{"product", "Fake/1.0"}}}}.dump()};
      }
      if (method == "Browser.close" && c.answer_close) {
        if (c.exit_on_close) ::kill(static_cast<pid_t>(pid.load()), SIGTERM);
        return std::vector<std::string>{nlohmann::json{{"id", command["id"]}, {"result", nlohmann::json::object()}}.dump()};
      }
      return std::vector<std::string>{};
    });
    const auto pids_file = temp.path() / "pids";
    ScopedEnv pids("FAKE_CHROMIUM_PIDS", pids_file.string());
    browser::Timings timings;
    timings.close_answer_limit = 300ms;
    timings.close_exit_limit = 400ms;
    std::chrono::steady_clock::duration took{};
    std::filesystem::path profile;
    run_on_runtime([&]() -> asio::awaitable<void> {
      auto result = co_await browser::launch(fake_options(), timings);
      EXPECT_TRUE(result.has_value()) << c.name;
      if (!result) co_return;
      pid = static_cast<long>(result->process().pid());
      profile = result->profile_dir();
      const auto start = std::chrono::steady_clock::now();
      co_await browser::close(std::move(*result), timings);
      took = std::chrono::steady_clock::now() - start;
    });
    EXPECT_GE(took, c.min) << c.name;
    EXPECT_LT(took, c.max) << c.name;
    const auto pids_read = read_pids(pids_file);
    const long script = pids_read.first, helper = pids_read.second;
    EXPECT_TRUE(process_gone(script)) << c.name;
    EXPECT_TRUE(eventually([&] { return process_gone(helper); })) << c.name;
    EXPECT_TRUE(eventually([&] { return folder_gone(profile); })) << c.name;
  }
}

TEST(BrowserClose, ClosedConnectionStillWaitsThenDrops) {
  SKIP_WITHOUT_FAKE_CHROMIUM();
  testing::ScopedTempDir temp;
  FakeDevTools fake(temp.path());
  fake.peer->set_responder(answer_with({{"Browser.getVersion", {{"product", "Fake/2"}}}}));
  browser::Timings timings;
  timings.close_exit_limit = 300ms;
  long pid = -1;
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto result = co_await browser::launch(fake_options(), timings);
    EXPECT_TRUE(result.has_value());
    if (!result) co_return;
    pid = static_cast<long>(result->process().pid());
    fake.peer->close();  // the browser's output ends; the process lives on
    for (int i = 0; i < 200 && browser::is_alive(*result); ++i) co_await async::sleep_for(10ms);
    EXPECT_FALSE(browser::is_alive(*result));
    EXPECT_FALSE(process_gone(pid));
    const auto start = std::chrono::steady_clock::now();
    co_await browser::close(std::move(*result), timings);
    // Browser.close failed at once; the exit wait of 300 ms followed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  });
  EXPECT_TRUE(process_gone(pid));
}

// The immutable flag makes a file that even root cannot delete.
bool make_undeletable(const std::filesystem::path& file, bool on) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

TEST(ProfileFolder, RemovalStopsEarlyOrWarnsWhenItStays) {
  testing::ScopedTempDir temp;
  qn::testing::LogCapture capture("warn");

  // Already gone: one attempt, no pause, no message.
  auto start = std::chrono::steady_clock::now();
  browser::remove_profile_dir(temp.path() / "never-made", 20, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);

  // Removable: gone on the first attempt.
  const auto normal = temp.path() / "quarnel-chromium-a";
  std::filesystem::create_directories(normal / "Default");
  std::ofstream(normal / "Default" / "Preferences") << "{}";
  browser::remove_profile_dir(normal, 3, 10ms);
  EXPECT_TRUE(folder_gone(normal));
  EXPECT_TRUE(capture.lines().empty()) << capture.text();

  // Stuck: every attempt fails, the folder stays and a warning says so.
  const auto stuck = temp.path() / "quarnel-chromium-b";
  std::filesystem::create_directories(stuck);
  const auto locked = stuck / "locked";
  std::ofstream(locked) << "x";
  if (!make_undeletable(locked, true)) {
    std::filesystem::permissions(stuck, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() == 0) GTEST_SKIP() << "cannot make an undeletable file here";
  }
  start = std::chrono::steady_clock::now();
  browser::remove_profile_dir(stuck, 3, 20ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_TRUE(std::filesystem::exists(stuck));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u) << capture.text();
  EXPECT_NE(lines[0].find("WARN browser: the profile folder could not be removed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("path=" + stuck.string()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("os error"), std::string::npos) << lines[0];
  make_undeletable(locked, false);
  std::filesystem::permissions(stuck, std::filesystem::perms::owner_all);
}

// The sweep of folders whose agent is gone, as root, takes profile folders of
// Chromium's account too: root's folder with root's lock, the account's
// folder in it with whatever the account left there, a link out of it
// included, which is removed, never followed. A live agent's stays, and so
// does a folder of another name. Both names the agent has given its folders
// count: its random digits, and an earlier version's UUID.
TEST(ProfileFolder, AbandonedFoldersOfChromiumsAccountAreSwept) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to another account needs root";
  struct Case {
    std::string name;
    bool alive;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"quarnel-chromium-0123456789", false, true},
      {"quarnel-chromium-" + uuid_v7(), false, true},
      {"quarnel-chromium-0123456789", true, false},
      {"quarnel-chromium-" + uuid_v7(), true, false},
      {"quarnel-chromium-012345678", false, false},
      {"quarnel-chromium-012345678X", false, false},
      {"quarnel-chromium-" + uuid_v7() + "0", false, false},
  };
  for (const Case& c : cases) {
    const bool alive = c.alive;
    SCOPED_TRACE(c.name + (alive ? ", its agent alive" : ", its agent gone"));
    testing::ScopedTempDir temp;
    const auto dir = temp.path() / c.name;
    const auto own = dir / browser::kAccountDataFolder;
    std::filesystem::create_directories(own / "Default");
    std::ofstream(own / "Default" / "Preferences") << "{}";
    const auto outside = temp.path() / "outside";
    std::filesystem::create_directory(outside);
    std::ofstream(outside / "keep") << "x";
    std::filesystem::create_directory_symlink(outside, own / "Default" / "Cache");
    for (const auto& p : {own, own / "Default", own / "Default" / "Preferences", own / "Default" / "Cache"}) {
      ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    const auto lock = dir / "quarnel-owner.lock";
    std::ofstream(lock) << "4242\n";
    int held = -1;
    if (alive) {
      held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    EXPECT_EQ(browser::remove_abandoned_profile_dirs(temp.path()), c.swept ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(dir), !c.swept);
    EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
    if (held >= 0) ::close(held);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// What the sweep makes of a folder by its owner lock: a free lock means its
// agent is gone, whatever the lock holds; an empty one is what an agent
// stopped as it made the lock left. A held lock is a live agent's, and a
// folder without a lock, or whose lock is still being made under its other
// name, is not judged.
TEST(ProfileFolder, AFolderWhoseLockIsFreeIsSweptWhateverTheLockHolds) {
  struct Case {
    const char* name;
    const char* lock_name;  // nullptr: no lock at all
    const char* content;
    bool held;
    bool swept;
  };
  const Case cases[] = {
      {"a free lock with its agent's id", "quarnel-owner.lock", "4242\n", false, true},
      {"a free empty lock", "quarnel-owner.lock", "", false, true},
      {"a held lock with its agent's id", "quarnel-owner.lock", "4242\n", true, false},
      {"a held empty lock", "quarnel-owner.lock", "", true, false},
      {"a lock still under its other name", "quarnel-owner.lock.making", "", false, false},
      {"no lock", nullptr, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedTempDir temp;
    const auto dir = temp.path() / "quarnel-chromium-0123456789";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    int held = -1;
    if (c.lock_name != nullptr) {
      const auto lock = dir / c.lock_name;
      std::ofstream(lock) << c.content;
      if (c.held) {
        held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
      }
    }
    EXPECT_EQ(browser::remove_abandoned_profile_dirs(temp.path()), c.swept ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(dir), !c.swept);
    if (held >= 0) ::close(held);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace qn
