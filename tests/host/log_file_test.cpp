// The service log: moved aside when the service opens it and while it runs,
// at the exact length limit; the lines the service writes to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/mask.hpp"
#include "host/log_file.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qn::host::kLogRotateLimit;
using qn::host::RotatingLog;
using qn::testing::ScopedEnv;
using qn::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A sparse file of `size` bytes.
void make_file(const fs::path& p, std::uintmax_t size) {
  std::ofstream(p, std::ios::binary) << "";
  fs::resize_file(p, size);
}

TEST(ServiceLog, OpeningMovesALogLongerThan16MiB) {
  struct Case {
    std::uintmax_t size;
    bool moved;
  };
  for (const Case& c : {Case{kLogRotateLimit - 1, false}, Case{kLogRotateLimit, false},
                        Case{kLogRotateLimit + 1, true}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    const fs::path log = dir.path() / "agent.log";
    make_file(log, c.size);
    dir.write("agent.log.1", "older generation\n");
    auto opened = RotatingLog::open(log);
    ASSERT_TRUE(opened);
    (*opened)->write_line("first line\n");
    if (c.moved) {
      EXPECT_EQ(fs::file_size(dir.path() / "agent.log.1"), c.size);  // replaced by the long log
      EXPECT_EQ(slurp(log), "first line\n");
    } else {
      EXPECT_EQ(slurp(dir.path() / "agent.log.1"), "older generation\n");
      EXPECT_EQ(fs::file_size(log), c.size + 11);  // appended to
    }
  }
  // No log yet: one is made, owner-only, and nothing is moved.
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  auto opened = RotatingLog::open(log);
  ASSERT_TRUE(opened);
  (*opened)->write_line("first line\n");
  EXPECT_EQ(slurp(log), "first line\n");
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(dir.path() / "agent.log.1"));
}

TEST(ServiceLog, AnOldGenerationThatCannotBeReplacedKeepsTheLogInUse) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  make_file(log, kLogRotateLimit + 1);
  dir.write("agent.log.1/keep", "a folder that is not empty cannot be replaced by a file");
  auto opened = RotatingLog::open(log);
  ASSERT_TRUE(opened);
  (*opened)->write_line("still here\n");
  EXPECT_EQ(fs::file_size(log), kLogRotateLimit + 1 + 11);
  EXPECT_TRUE(fs::is_directory(dir.path() / "agent.log.1"));
}

TEST(ServiceLog, GrowsPastTheLimitWhileRunningAndIsMovedAside) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  // A small limit stands for 16 MiB: the rule is the same.
  auto opened = RotatingLog::open(log, 20);
  ASSERT_TRUE(opened);
  auto& w = **opened;
  w.write_line("0123456789\n");  // 11 bytes
  w.write_line("abcdefghij\n");  // 22: past the limit, still in this file
  EXPECT_FALSE(fs::exists(dir.path() / "agent.log.1"));
  EXPECT_EQ(fs::file_size(log), 22u);
  w.write_line("next\n");  // checked before the line: moved aside first
  EXPECT_EQ(slurp(dir.path() / "agent.log.1"), "0123456789\nabcdefghij\n");
  EXPECT_EQ(slurp(log), "next\n");
  for (int i = 0; i < 10; ++i) w.write_line("0123456789\n");
  // Never more than the limit and one line in the current file; only one
  // older generation.
  EXPECT_LE(fs::file_size(log), 20u + 11u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);
}

TEST(ServiceLog, ALogExactlyAtTheLimitIsAppendedToThenMovedBeforeTheNextLine) {
  TempDir dir;
  const fs::path log = dir.path() / "agent.log";
  make_file(log, 30);
  auto opened = RotatingLog::open(log, 30);
  ASSERT_TRUE(opened);
  (*opened)->write_line("x\n");
  EXPECT_EQ(fs::file_size(log), 32u);
  (*opened)->write_line("y\n");
  EXPECT_EQ(fs::file_size(dir.path() / "agent.log.1"), 32u);
  EXPECT_EQ(slurp(log), "y\n");
}

TEST(ServiceLog, OpenServiceLogMakesTheFolderAndTakesTheEvents) {
  TempDir dir;
  ASSERT_TRUE(qn::host::open_service_log(dir.path() / "state"));
  qn::log::info("quarnel_agent::service", "hello", {{"n", 1}});
  qn::log::shutdown();
  const std::string text = slurp(dir.path() / "state" / "logs" / "agent.log");
  EXPECT_NE(text.find(" INFO quarnel_agent::service: hello n=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The folders it makes are private.
  EXPECT_EQ(fs::status(dir.path() / "state").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir.path() / "state" / "logs").permissions(), fs::perms(0700));
  // No log when the folder cannot be made: a file stands where it would be.
  dir.write("blocked", "");
  EXPECT_FALSE(qn::host::open_service_log(dir.path() / "blocked"));
  // Nor through a logs folder that is a link.
  fs::create_directories(dir.path() / "linked");
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked" / "logs");
  EXPECT_FALSE(qn::host::open_service_log(dir.path() / "linked"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

// The log and its folder are the agent's own: a log of an earlier start
// that others may read is made owner-only, and a log or a logs folder that
// is a link or another user's is not used (nothing is written where it
// points).
TEST(ServiceLog, TheLogAndItsFolderAreTheAgentsOwnOrNotUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& state, const fs::path& outside)> put;
    bool opened;
    bool root_only = false;
  };
  const std::vector<Case> cases = {
      {"a log others may read", [](const fs::path& state, const fs::path&) {
         std::ofstream(state / "logs" / "agent.log") << "old\n";
         fs::permissions(state / "logs" / "agent.log", fs::perms(0644));
       }, true},
      {"a logs folder others may enter", [](const fs::path& state, const fs::path&) {
         fs::permissions(state / "logs", fs::perms(0755));
       }, true},
      // Someone may hold such a log open to write into it or read what comes.
      {"a log others may write", [](const fs::path& state, const fs::path&) {
         std::ofstream(state / "logs" / "agent.log") << "old\n";
         fs::permissions(state / "logs" / "agent.log", fs::perms(0666));
       }, false},
      {"a log its group may write", [](const fs::path& state, const fs::path&) {
         std::ofstream(state / "logs" / "agent.log") << "old\n";
         fs::permissions(state / "logs" / "agent.log", fs::perms(0620));
       }, false},
      {"a log that is a link", [](const fs::path& state, const fs::path& outside) {
         fs::create_symlink(outside / "file", state / "logs" / "agent.log");
       }, false},
      {"another user's log", [](const fs::path& state, const fs::path&) {
         std::ofstream(state / "logs" / "agent.log") << "old\n";
         ASSERT_EQ(::chown((state / "logs" / "agent.log").c_str(), 65534, 65534), 0);
       }, false, true},
      {"another user's logs folder", [](const fs::path& state, const fs::path&) {
         ASSERT_EQ(::chown((state / "logs").c_str(), 65534, 65534), 0);
       }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;  // only root gives files away
    TempDir dir;
    const fs::path state = dir.path() / "state";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(state / "logs");
    fs::permissions(state, fs::perms(0700));
    fs::permissions(state / "logs", fs::perms(0700));
    fs::create_directories(outside);
    std::ofstream(outside / "file") << "outside\n";
    c.put(state, outside);
    EXPECT_EQ(qn::host::open_service_log(state), c.opened);
    qn::log::info("quarnel_agent::service", "hello");
    qn::log::shutdown();
    EXPECT_EQ(slurp(outside / "file"), "outside\n");
    if (!c.opened) continue;
    EXPECT_EQ(fs::symlink_status(state / "logs").permissions(), fs::perms(0700));
    EXPECT_EQ(fs::symlink_status(state / "logs" / "agent.log").permissions(), fs::perms(0600));
    EXPECT_NE(slurp(state / "logs" / "agent.log").find("hello"), std::string::npos);
  }
}

// ---- the lines the service writes ---------------------------------------------

std::string log_text(const fs::path& state_dir) { return slurp(qn::host::log_path(state_dir)); }

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

class ServiceLogLines : public testing::Test {
 protected:
  void TearDown() override { qn::log::shutdown(); }
  TempDir dir_;
};

TEST_F(ServiceLogLines, AppendsPlainLines) {
  ScopedEnv level("SPDLOG_LEVEL", nullptr);
  ScopedEnv colour("NO_COLOR", nullptr);  // colour would be on for the console
  const fs::path state = dir_.path() / "state";
  dir_.write("state/logs/agent.log", "old line\n");
  ASSERT_TRUE(qn::host::open_service_log(state));
  qn::log::info("quarnel_agent::service", "stopping");
  qn::log::debug("quarnel_agent::service", "not at info");
  qn::log::error("quarnel_agent::service", "runtime: x", {{"run_id", "a b"}});
  qn::log::shutdown();
  const std::string text = log_text(state);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
  EXPECT_EQ(count_lines(text), 3);
  EXPECT_THAT(text, testing::HasSubstr("  INFO quarnel_agent::service: stopping\n"));
  EXPECT_THAT(text, testing::HasSubstr(" ERROR quarnel_agent::service: runtime: x run_id=\"a b\"\n"));
}

// Protecting a value lasts for the rest of the process: a test that does it
// runs its body in a process of its own (re-executed, not forked), so that
// the other tests of this program see nothing protected. That process
// ends with exit(), which runs no destructor of the test: `fixture_folder`
// (the fixture's folder, made again in that process) is removed first.
void in_own_process(const fs::path& fixture_folder, const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::error_code ec;
        fs::remove_all(fixture_folder, ec);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The agent's tokens never reach a log, whatever echoed them into an event:
// the message, a field, a target, in the forms masking knows.
TEST_F(ServiceLogLines, ProtectedValuesNeverReachALine) {
  in_own_process(dir_.path(), [&] {
    // The body's process has a folder of its own, removed as the body ends.
    TempDir own;
    ScopedEnv level("SPDLOG_LEVEL", nullptr);
    const std::string token = "qnr_log-test-runner-token";
    const fs::path state = own.path() / "state";
    const auto write_events = [&] {
      qn::log::warn("quarnel_agent::service", "checkin: HTTP 500: {\"error\":\"bad token Bearer " + token + "\"}");
      qn::log::warn("quarnel_agent::service", "posting results", {{"body", "token=qnr%5Flog-test-runner-token x"}});
      qn::log::error(token, "odd target");
    };
    {
      qn::testing::LogCapture before("trace");
      write_events();
      EXPECT_THAT(before.text(), testing::HasSubstr(token)) << "nothing is protected yet";
    }
    qn::protect_value("runner_token", token);
    qn::testing::LogCapture capture("trace");
    write_events();
    EXPECT_THAT(capture.text(), testing::Not(testing::HasSubstr("log-test-runner-token")));
    EXPECT_THAT(capture.lines().at(0),
                testing::EndsWith("checkin: HTTP 500: {\"error\":\"bad token Bearer <secret:runner_token>\"}"));
    EXPECT_THAT(capture.lines().at(1), testing::EndsWith("posting results body=\"token=<secret:runner_token> x\""));
    EXPECT_THAT(capture.lines().at(2), testing::EndsWith("ERROR <secret:runner_token>: odd target"));
    ASSERT_TRUE(qn::host::open_service_log(state));
    write_events();
    qn::log::shutdown();
    const std::string text = log_text(state);
    EXPECT_EQ(count_lines(text), 3);
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("log-test-runner-token")));
    EXPECT_THAT(text, testing::HasSubstr("<secret:runner_token>"));
  });
}

TEST_F(ServiceLogLines, ReadsTheFilterVariable) {
  ScopedEnv level("SPDLOG_LEVEL", "debug");
  const fs::path state = dir_.path() / "state";
  ASSERT_TRUE(qn::host::open_service_log(state));
  qn::log::debug("x", "shown");
  qn::log::shutdown();
  EXPECT_THAT(log_text(state), testing::HasSubstr("DEBUG x: shown\n"));
}

TEST_F(ServiceLogLines, OpenFailureInstallsNothing) {
  qn::testing::LogCapture before("info");
  const auto r = RotatingLog::open(dir_.path() / "missing" / "agent.log");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, testing::StartsWith("log file " + (dir_.path() / "missing" / "agent.log").string() +
                                                     ": No such file or directory"));
  dir_.write("blocked", "");  // a file where the state folder would be
  EXPECT_FALSE(qn::host::open_service_log(dir_.path() / "blocked"));
  qn::log::info("x", "still captured");
  EXPECT_EQ(before.lines().size(), 1u);
}

TEST_F(ServiceLogLines, ConcurrentWritersKeepLinesWhole) {
  ScopedEnv level("SPDLOG_LEVEL", nullptr);
  const fs::path state = dir_.path() / "state";
  ASSERT_TRUE(qn::host::open_service_log(state));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const std::string payload(3000, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) qn::log::info("w", "e", {{"p", payload}});
    });
  }
  for (auto& th : threads) th.join();
  qn::log::shutdown();
  std::istringstream in(log_text(state));
  std::string l;
  int n = 0;
  const std::regex form(R"(^\S+Z  INFO w: e p=([a-d])\1{2999}$)");
  while (std::getline(in, l)) {
    ASSERT_TRUE(std::regex_match(l, form)) << l.substr(0, 80);
    ++n;
  }
  EXPECT_EQ(n, 800);
}

}  // namespace
