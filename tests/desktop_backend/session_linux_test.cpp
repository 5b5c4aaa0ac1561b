// The worker's session on Linux: its id and lock state from logind (a stand-in
// on a bus of the test's own) when it runs in a logind session, the
// display's number otherwise; its user from the account database.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include "desktop_backend/session_linux.hpp"
#include "support/logind_mock.hpp"

namespace qn::desktop_backend {
namespace {

TEST(LinuxSession, ALogindSessionsIdAndLockState) {
  qn::testing::LogindMock logind;
  const std::string me = ::getpwuid(::geteuid())->pw_name;
  logind.add_session("3", ::geteuid(), me, true);
  ::setenv("XDG_SESSION_ID", "3", 1);
  ::setenv("USERNAME", "someone-else", 1);
  LinuxSession session(":5");
  EXPECT_EQ(session.session_id(), 3u);
  EXPECT_FALSE(session.screen_locked());
  logind.set_locked("3", true);
  EXPECT_TRUE(session.screen_locked());
  logind.set_locked("3", false);
  EXPECT_FALSE(session.screen_locked());
  // A session logind does not know (any more) counts as unlocked.
  logind.remove_session("3");
  EXPECT_FALSE(session.screen_locked());
  // The account database's name, not the environment's.
  EXPECT_EQ(session.account_name(), me);
  ::unsetenv("XDG_SESSION_ID");
  ::unsetenv("USERNAME");
}

// The variable may come from whoever started the worker: another user's
// session, locked or not, says nothing of the worker's screen.
TEST(LinuxSession, AnotherUsersSessionIsNotTheWorkers) {
  qn::testing::LogindMock logind;
  logind.add_session("4", ::geteuid() + 4242, "someone-else", true);
  logind.set_locked("4", true);
  ::setenv("XDG_SESSION_ID", "4", 1);
  LinuxSession session(":5");
  EXPECT_FALSE(session.screen_locked());
  ::unsetenv("XDG_SESSION_ID");
}

TEST(LinuxSession, WithoutALogindSessionTheDisplaysNumber) {
  ::unsetenv("XDG_SESSION_ID");
  LinuxSession session("localhost:12.0");
  EXPECT_EQ(session.session_id(), 12u);
  EXPECT_FALSE(session.screen_locked());
}

}  // namespace
}  // namespace qn::desktop_backend
