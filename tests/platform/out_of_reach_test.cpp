// A program that root starts as another account runs from a file that
// account may not read, and the started process is looked at from outside:
// the private copies of a program that does not serve as it is, the kernel's
// setting that would leave such a process dumpable, and the check of a
// started process.
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/out_of_reach.hpp"
#include "platform/session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::platform::check_out_of_reach;
using qn::platform::program_out_of_reach;

struct Stat {
  unsigned mode = 0;
  unsigned uid = 0;
  ino_t ino = 0;
};
Stat stat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_mode & 07777u, st.st_uid, st.st_ino};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& bytes, unsigned mode) {
  fs::remove(p);
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, fs::perms(mode));
}

// The folders of the copies of one program (one a state of it).
std::vector<fs::path> copies_in(const fs::path& copies) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& of_program : fs::directory_iterator(copies, ec)) {
    for (const auto& state : fs::directory_iterator(of_program.path())) out.push_back(state.path());
  }
  return out;
}

TEST(ProgramOutOfReach, AProgramItsUserMayReadIsCopiedOnceForEachStateOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts programs as another account";
  qn::testing::TempDir tmp("qn-reach");
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path folder = tmp.path() / "bin";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0755));
  const fs::path program = folder / "agent";
  write(program, "program v1", 0755);
  write(folder / "module.so", "module v1", 0755);
  const fs::path copies = tmp.path() / "cache" / "programs";
  const std::vector<std::string> beside = {"module.so", "missing.so"};

  // A copy in a folder of its own: the program as 0711, the module beside it
  // as 0644, root's; the folders on the way open to be entered.
  auto first = program_out_of_reach(program, copies, beside);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_NE(*first, program);
  EXPECT_EQ(first->filename(), "agent");
  EXPECT_EQ(first->parent_path().parent_path().parent_path(), copies);
  EXPECT_EQ(slurp(*first), "program v1");
  EXPECT_EQ(stat_of(*first).mode, 0711u);
  EXPECT_EQ(stat_of(*first).uid, 0u);
  EXPECT_EQ(slurp(first->parent_path() / "module.so"), "module v1");
  EXPECT_EQ(stat_of(first->parent_path() / "module.so").mode, 0644u);
  EXPECT_FALSE(fs::exists(first->parent_path() / "missing.so"));
  for (const fs::path& f : {copies, first->parent_path().parent_path(), first->parent_path()}) {
    EXPECT_EQ(stat_of(f).mode, 0711u) << f;
  }

  // Unchanged, it is used again as it is.
  const ino_t made = stat_of(*first).ino;
  auto again = program_out_of_reach(program, copies, beside);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(stat_of(*again).ino, made);

  // A copy that is not whole (here: made readable) is made anew.
  fs::permissions(*first, fs::perms(0755));
  again = program_out_of_reach(program, copies, beside);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(stat_of(*again).mode, 0711u);

  // A new state of the program or of its module: a new copy, and the one
  // before it is gone.
  write(folder / "module.so", "module v2", 0755);
  auto second = program_out_of_reach(program, copies, beside);
  ASSERT_TRUE(second);
  EXPECT_NE(second->parent_path(), first->parent_path());
  EXPECT_EQ(slurp(second->parent_path() / "module.so"), "module v2");
  write(program, "program v3", 0755);
  auto third = program_out_of_reach(program, copies, beside);
  ASSERT_TRUE(third);
  EXPECT_EQ(slurp(*third), "program v3");
  EXPECT_EQ(copies_in(copies), std::vector<fs::path>{third->parent_path()});
}

TEST(ProgramOutOfReach, AProgramNobodyElseMayReadServesAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts programs as another account";
  qn::testing::TempDir tmp("qn-reach");
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path copies = tmp.path() / "copies";
  struct Case {
    std::string what;
    unsigned program_mode;
    unsigned folder_mode;
    bool as_it_is;
  };
  const std::vector<Case> cases = {
      {"an installed program (0711)", 0711, 0755, true},
      {"a program only root may run", 0700, 0755, true},
      {"a program others may read", 0755, 0755, false},
      {"a program its group may read", 0751, 0755, false},
      {"a program in a folder others may write", 0711, 0777, false},
  };
  for (const auto& c : cases) {
    const fs::path folder = tmp.path() / "bin";
    fs::remove_all(folder);
    fs::create_directory(folder);
    const fs::path program = folder / "agent";
    write(program, "program", c.program_mode);
    fs::permissions(folder, fs::perms(c.folder_mode));
    auto got = program_out_of_reach(program, copies, {});
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got == program, c.as_it_is) << c.what << ": " << *got;
  }
}

TEST(ProgramOutOfReach, AFolderOfCopiesOthersMayWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts programs as another account";
  qn::testing::TempDir tmp("qn-reach");
  fs::permissions(tmp.path(), fs::perms(0777));
  const fs::path program = tmp.path() / "agent";
  write(program, "program", 0755);
  const fs::path copies = tmp.path() / "copies";
  fs::create_directory(copies);
  auto got = program_out_of_reach(program, copies, {});
  EXPECT_FALSE(got);
  if (!got) {
    EXPECT_NE(got.error().text().find("is writable by others"), std::string::npos) << got.error().text();
  }
}

TEST(CheckTraceSetting, OnlyAKernelThatLeavesSwitchedProcessesDumpableIsRefused) {
  qn::testing::TempDir tmp;
  struct Case {
    const char* text;  // nullptr: no such file
    bool refused;
  };
  const std::vector<Case> cases = {{"0\n", false}, {"1\n", true}, {"2\n", false}, {nullptr, false}};
  for (const auto& c : cases) {
    const fs::path setting = tmp.path() / "suid_dumpable";
    fs::remove(setting);
    if (c.text != nullptr) tmp.write("suid_dumpable", c.text);
    auto checked = qn::platform::check_trace_setting(setting);
    EXPECT_EQ(!checked, c.refused) << (c.text ? c.text : "none");
    if (!checked) {
      EXPECT_EQ(checked.error().text(),
                "the kernel leaves a program started as another account open to that account's other programs "
                "(fs.suid_dumpable is 1); set it to 0 or 2 (sysctl fs.suid_dumpable=0)");
    }
  }
}

// A process started as the account; ended when the object goes.
struct Started {
  qn::platform::session::ProcessHandle handle;
  std::int64_t pid() const { return handle.native(); }
  Started() = default;
  Started(Started&&) = default;
  ~Started() {
    if (handle.valid()) qn::platform::session::terminate_process(std::move(handle));
  }
};

TEST(CheckOutOfReach, AProcessPassesOnlyWhenItsUsersOtherProgramsCannotReachIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another account needs root";
  qn::testing::TestAccount account("qntreach");
  ASSERT_TRUE(account) << account.error();
  auto token = qn::platform::session::user_token(account.name());
  ASSERT_TRUE(token);
  qn::testing::TempDir tmp("qn-reach");
  fs::permissions(tmp.path(), fs::perms(0711));
  const fs::path sleep = fs::canonical("/bin/sleep");
  auto start = [&](const fs::path& program) {
    auto started = qn::platform::session::spawn_as_user(*token, program, {"60"});
    EXPECT_TRUE(started) << started.error().text();
    Started out;
    if (started) out.handle = std::move(started->process);
    return out;
  };

  // A program the account may read: its process is the account's to trace.
  Started readable = start(sleep);
  auto checked = check_out_of_reach(readable.pid(), account.uid());
  EXPECT_FALSE(checked);
  if (!checked) {
    EXPECT_EQ(checked.error().text(), "it is open to its user's other programs (the kernel lets them trace it)");
  }

  // The same program from a copy the account may not read.
  auto copy = program_out_of_reach(sleep, tmp.path() / "copies", {});
  ASSERT_TRUE(copy) << copy.error().text();
  Started sealed = start(*copy);
  checked = check_out_of_reach(sealed.pid(), account.uid());
  EXPECT_TRUE(checked) << checked.error().text();

  // Traced (by root, who may): refused with the tracer.
  const auto pid = static_cast<pid_t>(sealed.pid());
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << std::strerror(errno);
  checked = check_out_of_reach(sealed.pid(), account.uid());
  EXPECT_FALSE(checked);
  if (!checked) {
    EXPECT_EQ(checked.error().text(), "it is traced by process " + std::to_string(::gettid()));
  }

  // Root's own process, and one that is gone.
  EXPECT_TRUE(check_out_of_reach(readable.pid(), 0));
  const std::int64_t gone = readable.pid();
  qn::platform::session::terminate_process(std::move(readable.handle));
  checked = check_out_of_reach(gone, account.uid());
  EXPECT_FALSE(checked);
  if (!checked) {
    EXPECT_EQ(checked.error().text().rfind("cannot look at it: ", 0), 0u) << checked.error().text();
  }
}

}  // namespace
