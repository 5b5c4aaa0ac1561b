// User sessions and accounts: the pure rules as tables, starts as an account
// with their three pipes, ids and environment, and the handles of processes
// started so.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/session.hpp"
#include "support/user_session.hpp"

namespace qn::platform::session {
namespace {

using testing::user_session;

TEST(SessionRules, StateTableAndLockFlags) {
  const std::vector<std::pair<std::uint32_t, SessionState>> states = {
      {0, SessionState::Active},       {1, SessionState::Active}, {2, SessionState::Other},
      {3, SessionState::Other},        {4, SessionState::Disconnected}, {5, SessionState::Other},
      {9, SessionState::Other},        {0xFFFFFFFFu, SessionState::Other},
  };
  for (const auto& [value, state] : states) EXPECT_EQ(session_state_from_connect(value), state) << value;
  EXPECT_EQ(session_state_name(SessionState::Active), "Active");
  EXPECT_EQ(session_state_name(SessionState::Disconnected), "Disconnected");
  EXPECT_EQ(session_state_name(SessionState::Other), "Other");

  EXPECT_EQ(locked_from_flags(0), std::optional<bool>(true));
  EXPECT_EQ(locked_from_flags(1), std::optional<bool>(false));
  EXPECT_EQ(locked_from_flags(-1), std::nullopt);
  EXPECT_EQ(locked_from_flags(2), std::nullopt);
}

TEST(SessionRules, SessionsFromRawEntries) {
  const std::vector<RawSession> raw = {
      {0, 0, std::nullopt, std::nullopt, std::nullopt},  // services: no user, never listed
      {1, 4, "", "CORP", 0},                             // empty name: left out
      {2, 1, "kiosk", "PC1", 0},
      {3, 4, "op", std::nullopt, 1},
      {4, 5, "ann", "", 7},
  };
  const std::vector<UserSession> expected = {
      user_session("PC1\\kiosk", 2, SessionState::Active, true),
      user_session("op", 3, SessionState::Disconnected, false),
      user_session("ann", 4, SessionState::Other, std::nullopt),
  };
  EXPECT_EQ(sessions_from_raw(raw), expected);
}

TEST(SessionRules, SplitAccount) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"kiosk", "", "kiosk"},
      {"CORP\\kiosk", "CORP", "kiosk"},
      {".\\kiosk", ".", "kiosk"},
      {"kiosk@corp.example.com", "corp", "kiosk"},
      {"kiosk@corp", "corp", "kiosk"},
      {"A\\b@c.d", "A", "b@c.d"},  // a backslash wins over an at sign
      {"\\x", "", "x"},
      {"", "", ""},
  };
  for (const auto& [name, domain, user] : cases) {
    EXPECT_EQ(split_account(name), std::make_pair(domain, user)) << name;
  }
}

TEST(SessionRules, AccountMatches) {
  struct Case {
    std::string configured;
    std::string session_user;
    bool matches;  // names are case-sensitive, the only domain is this computer
  };
  const std::vector<Case> cases = {
      // A bare name is an account of this computer (PC1) only: the same name
      // in a domain is another account.
      {"kiosk", "CORP\\kiosk", false},
      {"kiosk", "PC1\\KIOSK", false},
      {"KIOSK", "pc1\\kiosk", false},
      {"kiosk", "pc1\\kiosk", true},  // a host name ignores case
      {"kiosk", "kiosk", true},
      {"kiosk", "PC2\\kiosk", false},
      {"kiosk", "PC1\\other", false},
      // A domain other than this computer never matches.
      {"CORP\\kiosk", "corp\\Kiosk", false},
      {"CORP\\kiosk", "kiosk", false},
      {"CORP\\kiosk", "CORP\\kiosk", false},
      {"CORP\\kiosk", "OTHER\\kiosk", false},
      {"CORP\\kiosk", "CORP\\kiosk2", false},
      {"kiosk@corp.example.com", "CORP\\kiosk", false},
      {"kiosk@corp.example.com", "EXAMPLE\\kiosk", false},
      {"kiosk@pc1.example.com", "kiosk", true},
      {"PC1\\kiosk", "kiosk", true},
      {"pc1\\kiosk", "kiosk", true},
      {"PC1\\KIOSK", "kiosk", false},
      // "." is this computer (PC1) only, never another domain.
      {".\\kiosk", "PC1\\kiosk", true},
      {".\\kiosk", "pc1\\KIOSK", false},
      {".\\kiosk", "kiosk", true},
      {".\\kiosk", "CORP\\kiosk", false},
      {".\\kiosk", "PC1\\other", false},
      // Linux accounts differ by case alone: the configured one is the only one.
      {"qnalice", "QNALICE", false},
      {"QNALICE", "qnalice", false},
      {"qnAlice", "qnalice", false},
      {"qnalice", "qnalice", true},
      {"qnalice", "qnalice2", false},
      {"qnalice", "qnalic", false},
      {"\xC3\x89VA", "\xC3\xA9va", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(account_matches(c.configured, c.session_user, "PC1"), c.matches)
        << c.configured << " vs " << c.session_user;
  }
}

TEST(SessionRules, SessionOrderAndAccounts) {
  const UserSession disc = user_session("CORP\\kiosk", 1, SessionState::Disconnected, std::nullopt);
  const UserSession act = user_session("CORP\\kiosk", 2, SessionState::Active, false);
  const UserSession other = user_session("CORP\\ann", 4, SessionState::Active, false);
  const UserSession local = user_session("kiosk", 5, SessionState::Disconnected, std::nullopt);
  const UserSession pc = user_session("PC1\\kiosk", 6, SessionState::Active, false);
  const UserSession pc_disc = user_session("PC1\\kiosk", 7, SessionState::Disconnected, std::nullopt);
  const UserSession upper = user_session("QNALICE", 8, SessionState::Active, false);
  const UserSession lower = user_session("qnalice", 9, SessionState::Disconnected, std::nullopt);
  const UserSession lower_here = user_session("PC1\\qnalice", 10, SessionState::Active, false);
  struct Case {
    std::string account;
    std::vector<UserSession> sessions;
    std::optional<std::uint32_t> picked;
  };
  // The session of the account named exactly, and no other: active sessions
  // first, otherwise the enumeration order.
  const std::vector<Case> cases = {
      {"kiosk", {pc_disc, pc}, 6},
      {"kiosk", {local, pc_disc}, 5},
      {"kiosk", {act, pc_disc}, 7},
      {"kiosk", {disc, pc, act}, 6},
      {".\\kiosk", {disc, pc, act}, 6},
      {"kiosk", {other}, std::nullopt},
      {"kiosk", {}, std::nullopt},
      // A bare name never reaches a domain account's session, active or not,
      // and a domain other than this computer names none of its accounts.
      {"kiosk", {disc, act}, std::nullopt},
      {"CORP\\kiosk", {disc, pc, act}, std::nullopt},
      {"kiosk@corp.example.com", {disc, act}, std::nullopt},
      {"qnalice", {upper}, std::nullopt},
      {"qnalice", {upper, lower}, 9},
      {"QNALICE", {upper, lower}, 8},
      {"Qnalice", {upper, lower}, std::nullopt},
      {"qnalice", {upper, lower, lower_here}, 10},
      {"CORP\\qnalice", {lower, lower_here}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = pick_user_session(c.account, c.sessions, "PC1");
    EXPECT_EQ(r ? std::optional<std::uint32_t>(r->id) : std::nullopt, c.picked) << c.account;
  }
}

TEST(SessionList, ProviderFeedsListAndFind) {
  const SessionProvider provider = [] {
    return std::vector<RawSession>{{7, 4, "kiosk", std::nullopt, std::nullopt},
                                   {8, 0, "kiosk", std::nullopt, 0},
                                   {9, 0, "kiosk", "CORP", 1}};
  };
  EXPECT_EQ(session_list(provider).source, SessionSource::provider);
  const auto sessions = list_sessions(provider);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[1].locked, std::optional<bool>(true));
  auto found = find_user_session("kiosk", provider);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, 8u);
  // Another case is another account, and a domain other than this computer
  // is none of its accounts.
  EXPECT_FALSE(find_user_session("KIOSK", provider).has_value());
  EXPECT_FALSE(find_user_session("CORP\\kiosk", provider).has_value());
  EXPECT_FALSE(find_user_session("ann", provider).has_value());
  // Without a provider, the system's records: whatever they hold, every
  // listed session has a user, and none came from a provider.
  EXPECT_NE(session_list().source, SessionSource::provider);
  for (const auto& s : list_sessions()) EXPECT_FALSE(s.user.empty());
}

TEST(SessionList, TokenOfASession) {
  auto self = user_token("root");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->uid, 0u);
  EXPECT_EQ(user_token("no-such-user-here").error().text(), "No such file or directory (os error 2)");

  const SessionProvider provider = [] {
    return std::vector<RawSession>{{3, 0, "root", std::nullopt, std::nullopt}};
  };
  auto token = session_user_token(3, provider);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->name, "root");
  EXPECT_EQ(session_user_token(4, provider).error().text(), "No such file or directory (os error 2)");
}

// Reads a pipe to its end.
std::string read_all(Pipe& pipe) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe.native_handle(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// What a child sees of itself: its ids, descriptors and environment. The
// descriptors are listed by the shell's own built-ins: a pipeline such as
// `ls /proc/$$/fd | tr` would race with the shell closing its pipe ends.
const std::vector<std::string> kProbe = {
    "-c", "id -u; id -g; i=0; while [ $i -lt 1024 ]; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; "
          "i=$((i + 1)); done; echo; echo \"$HOME|$USER|$LOGNAME|$PATH\"; "
          "echo \"${QN_AGENT_ONLY:-unset}\"; cat; echo err >&2"};

struct Probe {
  std::string out;
  std::string err;
};

Probe run_probe(const UserToken& token) {
  ::setenv("QN_AGENT_ONLY", "leaked", 1);
  auto started = spawn_as_user(token, "/bin/sh", kProbe);
  ::unsetenv("QN_AGENT_ONLY");
  EXPECT_TRUE(started) << (started ? "" : started.error().text());
  if (!started) return {};
  const char input[] = "from stdin\n";
  EXPECT_EQ(::write(started->stdin_pipe.native_handle(), input, sizeof input - 1), static_cast<ssize_t>(sizeof input - 1));
  started->stdin_pipe.close();
  Probe p{read_all(started->stdout_pipe), read_all(started->stderr_pipe)};
  terminate_process(std::move(started->process));
  return p;
}

TEST(SpawnAsUser, OwnAccountGetsOnlyItsPipesAndItsEnvironment) {
  auto token = user_token(getpwuid(::geteuid())->pw_name);
  ASSERT_TRUE(token);
  const auto p = run_probe(*token);
  const std::string ids = std::to_string(::geteuid()) + "\n" + std::to_string(token->gid) + "\n";
  EXPECT_EQ(p.out.substr(0, ids.size()), ids);
  EXPECT_NE(p.out.find("\n0 1 2 \n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find(token->home + "|" + token->name + "|" + token->name + "|/usr/local/bin:/usr/bin:/bin\n"),
            std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("unset\nfrom stdin\n"), std::string::npos) << p.out;
  EXPECT_EQ(p.err, "err\n");
}

TEST(SpawnAsUser, AnotherAccountAsRoot) {
  if (::geteuid() != 0) {
    auto token = user_token("nobody");
    ASSERT_TRUE(token);
    auto refused = spawn_as_user(*token, "/bin/true", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Operation not permitted (os error 1)");
    GTEST_SKIP() << "switching accounts needs root";
  }
  auto token = user_token("nobody");
  ASSERT_TRUE(token);
  const auto p = run_probe(*token);
  const std::string ids = std::to_string(token->uid) + "\n" + std::to_string(token->gid) + "\n";
  EXPECT_EQ(p.out.substr(0, ids.size()), ids) << p.out;
  EXPECT_NE(p.out.find("\n0 1 2 \n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find(token->home + "|nobody|nobody|"), std::string::npos) << p.out;
}

TEST(SpawnAsUser, TerminateEndsAndReapsTheChild) {
  auto token = user_token(getpwuid(::geteuid())->pw_name);
  ASSERT_TRUE(token);
  auto started = spawn_as_user(*token, "/bin/sleep", {"30"});
  ASSERT_TRUE(started);
  const pid_t pid = static_cast<pid_t>(started->process.native());
  EXPECT_TRUE(is_running(started->process));
  terminate_process(std::move(started->process));
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, and reaped: the id is no longer ours

  auto missing = spawn_as_user(*token, "/no/such/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(SessionProcess, RunningAndTerminate) {
  EXPECT_FALSE(is_running(ProcessHandle{}));
  terminate_process(ProcessHandle{});  // nothing to do, no crash

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::pause();
    ::_exit(0);
  }
  ProcessHandle handle(pid);
  EXPECT_TRUE(is_running(handle));
  EXPECT_TRUE(is_running(handle));  // the query does not consume anything
  terminate_process(std::move(handle));
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(SessionProcess, EndedProcessIsNotRunning) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(3);
  ProcessHandle handle(pid);
  for (int i = 0; i < 200 && is_running(handle); ++i) ::usleep(10'000);
  EXPECT_FALSE(is_running(handle));
  terminate_process(std::move(handle));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace qn::platform::session
