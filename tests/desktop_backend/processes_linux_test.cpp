// The processes of a Linux computer as the worker reads them: each one's
// parent from /proc, and what an app leaves behind handed to the worker,
// kept while it runs and ended with the worker.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "desktop_backend/processes_linux.hpp"
#include "platform/session.hpp"
#include "support/child_process.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace qn::desktop_backend {
namespace {

using namespace std::chrono_literals;

TEST(ProcStat, TheFieldsAfterTheName) {
  struct Case {
    const char* stat;
    std::optional<ProcStat> want;
  };
  const std::vector<Case> cases = {
      {"4242 (gtk3-widget-fa) S 4200 4242 4242 0 -1 4194560 2817", ProcStat{'S', 4200, 4242}},
      // a name may hold blanks and parentheses of its own
      {"77 (a) b (c) Z) R 1 77 77 0", ProcStat{'R', 1, 77}},
      {"9 (x) Z 8 7", ProcStat{'Z', 8, 7}},
      {"9 () S 0 0", ProcStat{'S', 0, 0}},
      {"9 (x) S", std::nullopt},
      {"9 (x) S 8", std::nullopt},
      {"9 (x) S -1 9", std::nullopt},
      {"9 (x) S 8x 9", std::nullopt},
      {"9 (x)", std::nullopt},
      {"9 x S 8 9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_proc_stat(c.stat);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.stat;
    if (!got) continue;
    EXPECT_EQ(got->state, c.want->state) << c.stat;
    EXPECT_EQ(got->parent, c.want->parent) << c.stat;
    EXPECT_EQ(got->group, c.want->group) << c.stat;
  }
}

std::optional<ProcessFacts> facts_of(LinuxProcesses& p, std::uint32_t pid) {
  for (const auto& f : p.processes()) {
    if (f.pid == pid) return f;
  }
  return std::nullopt;
}

bool wait_for(const std::function<bool()>& ok) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A launcher (a shell) that starts the program in the background, writes its
// id and ends at once; the program's id.
std::uint32_t start_through_launcher(LinuxProcesses& p, const qn::testing::TempDir& dir, std::uint32_t& launcher) {
  const auto file = dir.path() / "program.pid";
  Launch l;
  l.path = "/bin/sh";
  l.args = {"-c", "sleep 120 & echo $! > " + file.string() + ".tmp && mv " + file.string() + ".tmp " + file.string()};
  l.environment = {"PATH=/usr/bin:/bin"};
  auto started = p.launch(l);
  EXPECT_TRUE(started) << (started ? "" : started.error().text);
  if (!started) return 0;
  launcher = *started;
  std::uint32_t program = 0;
  EXPECT_TRUE(wait_for([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> program) && !facts_of(p, launcher);
  }));
  return program;
}

TEST(LinuxProcesses, WhatALauncherLeavesBehindIsTheWorkersAndEndsWithIt) {
  qn::testing::TempDir dir;
  std::uint32_t program = 0;
  std::uint32_t launcher = 0;
  {
    LinuxProcesses processes(1, 0, std::nullopt);
    EXPECT_EQ(processes.own_pid(), static_cast<std::uint32_t>(::getpid()));
    program = start_through_launcher(processes, dir, launcher);
    ASSERT_NE(program, 0u);
    // The launcher ended; the program it left runs on, a child of the worker
    // now, however often the processes are looked at.
    for (int look = 0; look < 3; ++look) {
      const auto f = facts_of(processes, program);
      ASSERT_TRUE(f) << "the launcher's end took the program with it";
      EXPECT_EQ(f->parent, processes.own_pid());
      EXPECT_EQ(f->image_path, std::filesystem::canonical("/usr/bin/sleep").string());
    }
    EXPECT_FALSE(facts_of(processes, launcher));
  }
  // The worker's end ends it, and it is collected: no zombie stays.
  EXPECT_TRUE(wait_for([&] { return qn::testing::read_proc_file("/proc/" + std::to_string(program) + "/stat").empty(); }));
  EXPECT_TRUE(qn::testing::read_proc_file("/proc/" + std::to_string(launcher) + "/stat").empty());
}

TEST(LinuxProcesses, AnAdoptedProcessThatIsEndedIsCollected) {
  qn::testing::TempDir dir;
  LinuxProcesses processes(1, 0, std::nullopt);
  std::uint32_t launcher = 0;
  const std::uint32_t program = start_through_launcher(processes, dir, launcher);
  ASSERT_NE(program, 0u);
  processes.terminate(program);
  // Neither the program nor its launcher (held back while the program ran
  // in its group) stays behind as a zombie.
  EXPECT_TRUE(wait_for([&] {
    (void)processes.processes();
    return qn::testing::read_proc_file("/proc/" + std::to_string(program) + "/stat").empty() &&
           qn::testing::read_proc_file("/proc/" + std::to_string(launcher) + "/stat").empty();
  }));
}

// A process is the session's when it is the session user's own (the worker
// runs as that user) and runs on the session's display: another account's
// program on the same display (which a worker that runs as root sees) is
// not, so it never stops an app of the same program from starting.
TEST(LinuxProcesses, OnlyTheSessionUsersOwnProgramsOnItsDisplayAreTheSessions) {
  constexpr std::uint32_t kSession = 3;
  const std::vector<std::string> on_display = {"PATH=/usr/bin:/bin", "DISPLAY=:57"};
  auto start = [](std::vector<std::string> env) {
    qn::testing::ChildOptions o;
    o.argv = {"/bin/sleep", "60"};
    o.env = std::move(env);
    return std::make_unique<qn::testing::ChildProcess>(std::move(o));
  };
  const auto mine = start(on_display);
  const auto elsewhere = start({"PATH=/usr/bin:/bin", "DISPLAY=:58"});
  auto has_display = [](pid_t pid) {
    return wait_for([pid] {
      return qn::testing::read_proc_file("/proc/" + std::to_string(pid) + "/environ").find("DISPLAY=") !=
             std::string::npos;
    });
  };
  ASSERT_TRUE(has_display(mine->pid()) && has_display(elsewhere->pid()));
  LinuxProcesses processes(kSession, 57, std::nullopt);
  auto session_of = [&](pid_t pid) {
    const auto f = facts_of(processes, static_cast<std::uint32_t>(pid));
    return f ? std::optional<std::uint32_t>(f->session) : std::nullopt;
  };
  EXPECT_EQ(session_of(mine->pid()), kSession);
  EXPECT_NE(session_of(elsewhere->pid()), kSession);

  if (::geteuid() != 0) GTEST_SKIP() << "another account's program needs root to start";
  qn::testing::TestAccount other("qntsamedisplay");
  ASSERT_TRUE(other) << other.error();
  auto token = qn::platform::session::user_token(other.name());
  ASSERT_TRUE(token);
  token->session_env = {{"DISPLAY", ":57"}};
  auto theirs = qn::platform::session::spawn_as_user(*token, "/bin/sleep", {"60"});
  ASSERT_TRUE(theirs) << theirs.error().text();
  const auto pid = static_cast<pid_t>(theirs->process.native());
  struct End {
    qn::platform::session::ProcessHandle& p;
    ~End() { qn::platform::session::terminate_process(std::move(p)); }
  } end{theirs->process};
  ASSERT_TRUE(has_display(pid));
  EXPECT_NE(session_of(pid), kSession);
  EXPECT_EQ(session_of(mine->pid()), kSession);
}

}  // namespace
}  // namespace qn::desktop_backend
