// The LocalService session functions: the Windows rules as pure functions,
// and the POSIX stand-ins (LocalService is nobody, never LocalSystem).
#include <gtest/gtest.h>

#include <map>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/session.hpp"

namespace qn::platform {
namespace {

// Checks the path rules with tables of inputs and the process functions with real children. The
// Windows rules take what they need as arguments, an environment lookup or a profile path, so they
// run on a POSIX machine as well. The process tests start or fork a child, hold it in a
// ProcessHandle, ask is_running about it and move the handle into terminate_process. A final
// waitpid shows that the child was reaped as well as ended.
TEST(SessionLocalService, WindowsTempFolder) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "C:\\Windows\\ServiceProfiles\\LocalService\\AppData\\Local\\Temp"},
      {"D:\\Win", "D:\\Win\\ServiceProfiles\\LocalService\\AppData\\Local\\Temp"},
      {"D:\\Win\\", "D:\\Win\\ServiceProfiles\\LocalService\\AppData\\Local\\Temp"},
  };
  for (const auto& [root_value, expected] : cases) {
    const std::optional<std::string>& root = root_value;
    auto env = [&root](std::string_view name) -> std::optional<std::string> {
      if (name == "SystemRoot") return root;
      return std::nullopt;
    };
    EXPECT_EQ(session::local_service_temp_windows(env), expected);
  }
}

TEST(SessionLocalService, SystemProfileTest) {
  // Letter case does not matter, but the whole path has to match: a trailing backslash or the bare
  // folder name gives false, and so does an unset value.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"C:\\Windows\\system32\\config\\systemprofile", true},
      {"C:\\WINDOWS\\System32\\Config\\SystemProfile", true},
      {"C:\\Users\\alice", false},
      {"C:\\Windows\\system32\\config\\systemprofile\\", false},
      {"systemprofile", false},
      {std::string("C:\\\xff\\system32\\config\\systemprofile"), false},  // not valid Unicode
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(session::is_system_profile_path(value), expected) << value.value_or("<unset>");
  }
  // This agent never runs as LocalSystem here.
  EXPECT_FALSE(session::is_system_profile());
}

// LocalService is "nobody" here, which only root can switch to.
TEST(SessionLocalService, StartsAsNobody) {
  EXPECT_FALSE(session::local_service_temp().empty());
  auto started = session::spawn_as_local_service("/usr/bin/id", {"-un"});
  // Without root the switch of account is refused with EPERM, which is errno 1, and there is no
  // process to read from.
  if (::geteuid() != 0) {
    ASSERT_TRUE(started.has_error());
    EXPECT_EQ(started.error().text(), "Operation not permitted (os error 1)");
    return;
  }
  ASSERT_TRUE(started) << started.error().text();
  std::string out;
  char buf[256];
  // One read may return part of the output, so the loop appends until read gives 0, when the
  // writing end is closed, or -1 on an error.
  for (ssize_t n; (n = ::read(started->stdout_pipe.native_handle(), buf, sizeof buf)) > 0;) out.append(buf, n);
  EXPECT_EQ(out, "nobody\n");
  session::terminate_process(std::move(started->process));
}

TEST(SessionLocalService, RunningAndTerminate) {
  EXPECT_FALSE(session::is_running(session::ProcessHandle{}));
  session::terminate_process(session::ProcessHandle{});  // nothing to do, no crash

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child waits in a process group of its own until a signal ends it, so it is surely still
  // running when the parent asks.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  session::ProcessHandle handle(pid);
  EXPECT_TRUE(session::is_running(handle));
  EXPECT_TRUE(session::is_running(handle));  // the query does not consume anything
  session::terminate_process(std::move(handle));
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(SessionLocalService, EndedProcessIsNotRunning) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(3);
  session::ProcessHandle handle(pid);
  // The child may not have exited yet when fork returns here, so this polls for at most 200 times
  // 10 ms, 2 seconds.
  for (int i = 0; i < 200 && session::is_running(handle); ++i) ::usleep(10'000);
  EXPECT_FALSE(session::is_running(handle));
  session::terminate_process(std::move(handle));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace qn::platform
