// The record of the apps a worker started, and what the next worker ends
// from the records of workers that are gone: processes that are still the
// recorded ones (same id, same start time, this user's) and the process
// groups such a process still leads or belongs to; nothing else.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop_backend/app_record_linux.hpp"
#include "desktop_backend/processes_linux.hpp"
#include "platform/process.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace qn::desktop_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& ok) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An owner-only folder for the records.
struct RecordFolder {
  qn::testing::TempDir dir{"qn-apps"};
  fs::path path = dir.path() / "quarnel-agent";
  RecordFolder() {
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::path write(const std::string& name, const RecordFile& record) const {
    std::ofstream(path / name) << record_text(record);
    return path / name;
  }
};

// A process of the test in a group of its own, ended with the test.
qn::platform::Process start(const std::string& script, std::optional<qn::platform::UserIdentity> user = {}) {
  qn::platform::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.env = qn::platform::Environment{{"PATH", "/usr/bin:/bin"}};
  o.cwd = "/";
  o.stdin_mode = qn::platform::Stdio::null;
  o.stdout_mode = qn::platform::Stdio::null;
  o.new_process_group = true;
  o.user = std::move(user);
  auto p = qn::platform::spawn(o);
  if (!p) throw std::runtime_error(p.error().text());
  return std::move(*p);
}

RecordedProcess as_it_is(std::uint32_t pid) {
  const auto now = process_now(pid);
  EXPECT_TRUE(now) << pid;
  return now ? RecordedProcess{pid, now->start, now->group} : RecordedProcess{pid, 0, 0};
}

// The members of a process group other than its leader, once there are `count`.
std::vector<std::uint32_t> members(pid_t group, std::size_t count) {
  std::vector<std::uint32_t> found;
  EXPECT_TRUE(wait_for([&] {
    found.clear();
    for (pid_t p : qn::testing::process_group(group)) {
      if (p != group && !qn::testing::process_ended(p)) found.push_back(static_cast<std::uint32_t>(p));
    }
    return found.size() == count;
  })) << "group " << group;
  return found;
}

// A worker that is gone: a process that ran and ended.
RecordedProcess gone_worker() {
  auto p = start("exit 0");
  const auto pid = static_cast<std::uint32_t>(p.pid());
  const auto now = process_now(pid);
  const RecordedProcess worker{pid, now ? now->start : 1, 0};
  (void)p.reap();
  return worker;
}

bool running(std::uint32_t pid) { return !qn::testing::process_ended(pid); }

TEST(AppRecord, TextAndReading) {
  const RecordFile record{{4242, 9001, 0}, {{4300, 9100, 4300}, {4301, 9105, 4300}}};
  const std::string text = record_text(record);
  EXPECT_EQ(text, "quarnel-agent apps 1\nworker 4242 9001\n4300 9100 4300\n4301 9105 4300\n");
  const auto read = parse_record(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->worker, record.worker);
  EXPECT_EQ(read->processes, record.processes);

  const std::vector<std::string> refused = {
      "",
      "quarnel-agent apps 1\n",
      "quarnel-agent apps 2\nworker 1 2\n",
      "quarnel-agent apps 1\nworker 1\n",
      "quarnel-agent apps 1\nworker 1 2 3\n",
      "quarnel-agent apps 1\nworker 1 2\n5 6\n",
      "quarnel-agent apps 1\nworker 1 2\n5 6 7 8\n",
      "quarnel-agent apps 1\nworker 1 2\n5 -6 7\n",
      "quarnel-agent apps 1\nworker 1 2\n5  6 7\n",
      "quarnel-agent apps 1\nworker 1 2\n4294967296 6 7\n",
      "quarnel-agent apps 1\nworker 1 2\n5 6 7",  // cut short
  };
  for (const auto& t : refused) EXPECT_FALSE(parse_record(t)) << t;
  EXPECT_TRUE(parse_record("quarnel-agent apps 1\nworker 1 2\n"));  // a worker that started nothing
}

// The fields after the name of a real /proc/<pid>/stat, with negative ones
// between the group and the start time.
TEST(AppRecord, StartTimeFromStat) {
  const auto stat = parse_proc_stat(
      "4242 (sh (x)) S 4200 4242 4242 0 -1 4194560 2817 0 0 0 1 2 -3 -4 -2 -5 1 0 987654 12 34 56\n");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->group, 4242u);
  EXPECT_EQ(stat->start, 987654u);
  EXPECT_EQ(parse_proc_stat("9 (x) S 8 7")->start, 0u);  // a text that ends before it

  const auto self = process_now(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_GT(self->start, 0u);
  EXPECT_EQ(self->uid, ::getuid());
  EXPECT_EQ(self->group, static_cast<std::uint32_t>(::getpgrp()));
}

// A record of a worker that is gone: what still is what it names ends, with
// the process groups it still holds; a process whose id came to it later
// (another start time) does not, nor anything of a worker that still runs.
TEST(AppRecord, ANewWorkerEndsWhatAGoneOneRecordedAndNothingElse) {
  RecordFolder folder;
  auto recorded = start("exec sleep 300");
  auto reused = start("exec sleep 300");
  auto leader = start("sleep 300 & wait");
  auto headless = start("sleep 300 & sleep 300 & wait");
  auto kept = start("exec sleep 300");
  const auto recorded_pid = static_cast<std::uint32_t>(recorded.pid());
  const auto reused_pid = static_cast<std::uint32_t>(reused.pid());
  const auto leader_pid = static_cast<std::uint32_t>(leader.pid());
  const auto kept_pid = static_cast<std::uint32_t>(kept.pid());
  const auto led = members(static_cast<pid_t>(leader_pid), 1);
  const auto left = members(static_cast<pid_t>(headless.pid()), 2);
  ASSERT_EQ(led.size(), 1u);
  ASSERT_EQ(left.size(), 2u);
  // The group whose leader is gone: one of its members is recorded, the
  // other is not.
  const RecordedProcess headless_leader = as_it_is(static_cast<std::uint32_t>(headless.pid()));
  ASSERT_EQ(::kill(static_cast<pid_t>(headless.pid()), SIGKILL), 0);  // the leader alone
  ASSERT_TRUE(wait_for([&] { return qn::testing::process_ended(headless_leader.pid); }));
  ASSERT_TRUE(running(left[0]) && running(left[1]));
  RecordedProcess other_start = as_it_is(reused_pid);
  other_start.start += 1;

  RecordFile gone{gone_worker(), {as_it_is(recorded_pid), other_start, as_it_is(leader_pid), headless_leader,
                                  as_it_is(left[0])}};
  const fs::path gone_file = folder.write("apps-" + std::to_string(gone.worker.pid), gone);
  // This test's own process stands for a worker that runs.
  const RecordFile alive{as_it_is(static_cast<std::uint32_t>(::getpid())), {as_it_is(kept_pid)}};
  const fs::path alive_file = folder.write("apps-" + std::to_string(::getpid()), alive);
  // A file that is no record is dropped once its writer is gone; while its
  // writer runs, it may be one being written.
  const fs::path junk = folder.path / ("apps-" + std::to_string(gone_worker().pid));
  std::ofstream(junk) << "quarnel-agent apps 1\nworker one\n";
  const fs::path being_written = folder.path / ("apps-" + std::to_string(::getpid()) + ".new");
  std::ofstream(being_written) << "quarnel-agent apps 1\nwor";

  auto ended = end_what_ended_workers_left(folder.path);
  std::sort(ended.begin(), ended.end());
  std::vector<std::uint32_t> want = {recorded_pid, leader_pid, led[0], left[0], left[1]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ended, want);
  for (std::uint32_t pid : want) EXPECT_TRUE(qn::testing::process_ended(pid)) << pid;
  EXPECT_TRUE(running(reused_pid));
  EXPECT_TRUE(running(kept_pid));
  EXPECT_FALSE(fs::exists(gone_file));
  EXPECT_FALSE(fs::exists(junk));
  EXPECT_TRUE(fs::exists(being_written));
  EXPECT_TRUE(fs::exists(alive_file));
}

// Only this user's processes are ever ended from a record, whatever it names.
TEST(AppRecord, AnotherUsersProcessIsNeverEnded) {
  qn::testing::TestAccount account("qntapprecord");
  if (!account.made()) GTEST_SKIP() << "needs root, to start a process of another account";
  RecordFolder folder;
  auto theirs = start("exec sleep 300", qn::platform::UserIdentity{account.uid(), account.gid(), {}});
  const auto pid = static_cast<std::uint32_t>(theirs.pid());
  ASSERT_TRUE(wait_for([&] { return process_now(pid) && process_now(pid)->uid == account.uid(); }));
  const RecordFile gone{gone_worker(), {as_it_is(pid)}};
  folder.write("apps-" + std::to_string(gone.worker.pid), gone);
  EXPECT_TRUE(end_what_ended_workers_left(folder.path).empty());
  EXPECT_TRUE(running(pid));
}

// Records are read only from a folder no one else can write to: anyone who
// could plant one there could have this user's processes ended.
TEST(AppRecord, AFolderOthersCanWriteIsNotRead) {
  RecordFolder folder;
  auto victim = start("exec sleep 300");
  const auto pid = static_cast<std::uint32_t>(victim.pid());
  const RecordFile gone{gone_worker(), {as_it_is(pid)}};
  const fs::path file = folder.write("apps-" + std::to_string(gone.worker.pid), gone);
  fs::permissions(folder.path, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
  EXPECT_TRUE(end_what_ended_workers_left(folder.path).empty());
  EXPECT_TRUE(running(pid));
  EXPECT_TRUE(fs::exists(file));
  // Nor is a record written there, neither at the start nor for an app.
  const fs::path own = folder.path / ("apps-" + std::to_string(::getpid()));
  AppRecord record(folder.path);
  EXPECT_FALSE(fs::exists(own));
  record.add(as_it_is(pid));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(own.string() + ".new"));
}

// The worker's record names the apps it started and what they left in their
// groups or to the worker, as it finds them; it goes with the worker's
// orderly end, which ends those processes itself.
TEST(AppRecord, TheWorkersOwnRecordFollowsItsApps) {
  RecordFolder folder;
  const auto record_file = folder.path / ("apps-" + std::to_string(::getpid()));
  std::uint32_t launcher = 0;
  std::uint32_t program = 0;
  {
    LinuxProcesses processes(1, 0, folder.path);
    qn::testing::TempDir dir;
    const auto pid_file = dir.path() / "program.pid";
    Launch l;
    l.path = "/bin/sh";
    l.args = {"-c", "sleep 300 & echo $! > " + pid_file.string() + ".tmp && mv " + pid_file.string() + ".tmp " +
                        pid_file.string() + " && sleep 0.2"};
    l.environment = {"PATH=/usr/bin:/bin"};
    auto started = processes.launch(l);
    ASSERT_TRUE(started) << started.error().text;
    launcher = *started;
    // Recorded as soon as it is started.
    auto read = [&] {
      std::ifstream in(record_file);
      std::stringstream text;
      text << in.rdbuf();
      return parse_record(text.str());
    };
    auto first = read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->worker.pid, static_cast<std::uint32_t>(::getpid()));
    ASSERT_EQ(first->processes.size(), 1u);
    EXPECT_EQ(first->processes[0].pid, launcher);
    EXPECT_EQ(first->processes[0].group, launcher);
    EXPECT_EQ(fs::status(record_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The program the launcher leaves in its group is recorded once it is seen.
    ASSERT_TRUE(wait_for([&] {
      std::ifstream in(pid_file);
      return static_cast<bool>(in >> program);
    }));
    ASSERT_TRUE(wait_for([&] {
      (void)processes.processes();
      const auto now = read();
      if (!now) return false;
      for (const auto& p : now->processes) {
        if (p.pid == program) return p.group == launcher && p.start == process_now(program)->start;
      }
      return false;
    }));
  }
  EXPECT_FALSE(fs::exists(record_file));
  EXPECT_TRUE(wait_for([&] { return qn::testing::process_ended(program); }));
}

// The record is there while it names a process of the worker's apps: none
// before the first app starts, and none once the apps have ended, whether
// the worker closed them (as a run's end does, before the agent ends the
// worker) or they ended by themselves. The agent ends its worker with
// SIGKILL once the run's app is closed, so a record that outlived its apps
// would stay behind every run.
TEST(AppRecord, TheRecordIsThereWhileTheAppsRun) {
  struct Case {
    std::string name;
    std::string script;    // the app
    bool close;            // closed by the worker; else it ends by itself
    std::size_t in_group;  // what it leaves in its group
    std::size_t adopted;   // what it leaves to the worker in a group of its own
  };
  const std::vector<Case> cases = {
      {"closed by the worker", "exec sleep 300", true, 0, 0},
      {"closed, with what it left in its group", "sleep 300 & sleep 300 & wait", true, 2, 0},
      // It ends once what it started has left its group, which would end
      // with it otherwise.
      {"closed, with what it left to the worker",
       "setsid sh -c 'touch \"$GATE.left\"; exec sleep 300' & while [ ! -e \"$GATE.left\" ]; do sleep 0.05; done",
       true, 0, 1},
      // It ends once the test takes its gate away.
      {"ended by itself", "while [ -e \"$GATE\" ]; do sleep 0.05; done", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordFolder folder;
    const auto record_file = folder.path / ("apps-" + std::to_string(::getpid()));
    LinuxProcesses processes(1, 0, folder.path);
    (void)processes.processes();
    EXPECT_FALSE(fs::exists(record_file)) << "a worker that started nothing keeps no record";
    qn::testing::TempDir dir;
    const fs::path gate = dir.path() / "gate";
    std::ofstream(gate) << "";
    Launch l;
    l.path = "/bin/sh";
    l.args = {"-c", c.script};
    l.environment = {"PATH=/usr/bin:/bin", "GATE=" + gate.string()};
    auto started = processes.launch(l);
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_TRUE(fs::exists(record_file));
    if (c.close) {
      if (c.in_group > 0) (void)members(static_cast<pid_t>(*started), c.in_group);
      // Closed as the worker closes an app: what it started, then what it
      // adopted.
      std::vector<std::uint32_t> adopted;
      ASSERT_TRUE(wait_for([&] {
        adopted.clear();
        for (const auto& f : processes.processes()) {
          if (f.parent == processes.own_pid() && f.pid != *started) adopted.push_back(f.pid);
        }
        return adopted.size() == c.adopted;
      })) << ::testing::PrintToString(adopted);
      processes.terminate(*started);
      for (std::uint32_t pid : adopted) processes.terminate(pid);
      EXPECT_FALSE(fs::exists(record_file));
    } else {
      fs::remove(gate);
      EXPECT_TRUE(wait_for([&] {
        (void)processes.processes();
        return !fs::exists(record_file);
      }));
    }
    EXPECT_FALSE(fs::exists(record_file.string() + ".new"));
    // A later app writes it again.
    l.args = {"-c", "exec sleep 300"};
    started = processes.launch(l);
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_TRUE(fs::exists(record_file));
  }
}

}  // namespace
}  // namespace qn::desktop_backend
