// Sessions from logind: its facts mapped to session states, the session's
// graphical environment for a program started in it, and the login records
// where logind does not answer. logind is python3-dbusmock's, on a bus of the
// test's own.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "platform/logind.hpp"
#include "platform/session.hpp"
#include "support/child_process.hpp"
#include "support/logind_mock.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"

namespace qn::platform::session {
namespace {

using namespace std::chrono_literals;
using qn::testing::LogindMock;

logind::Session x11(std::string id, bool active, bool locked) {
  logind::Session s;
  s.id = std::move(id);
  s.uid = 1000;
  s.user = "kiosk";
  s.type = "x11";
  s.session_class = "user";
  s.display = ":0";
  s.state = active ? "active" : "online";
  s.active = active;
  s.locked = locked;
  s.leader = 42;
  return s;
}

TEST(SessionsFromLogind, FactsToStates) {
  struct Case {
    std::string what;
    logind::Session session;
    SessionState state;
    std::optional<bool> locked;
    std::string detail;
  };
  auto with = [](logind::Session s, auto change) {
    change(s);
    return s;
  };
  const std::string need_x11 = "; desktop journeys need an X11 session";
  const std::vector<Case> cases = {
      {"active", x11("2", true, false), SessionState::Active, false, ""},
      {"locked", x11("2", true, true), SessionState::Active, true, ""},
      {"another session has the seat", x11("2", false, false), SessionState::Disconnected, false, ""},
      {"remote, its client gone", with(x11("5", false, false), [](auto& s) { s.remote = true; }),
       SessionState::Disconnected, false, ""},
      {"no type but a display", with(x11("2", true, false), [](auto& s) { s.type = "unspecified"; }),
       SessionState::Active, false, ""},
      {"wayland", with(x11("2", true, false), [](auto& s) { s.type = "wayland"; }), SessionState::Other, false,
       "a Wayland session" + need_x11},
      {"a text console", with(x11("2", true, false),
                              [](auto& s) {
                                s.type = "tty";
                                s.display.clear();
                              }),
       SessionState::Other, false, "a text console" + need_x11},
      {"ssh", with(x11("7", true, false),
                   [](auto& s) {
                     s.type = "unspecified";
                     s.display.clear();
                   }),
       SessionState::Other, false, "a unspecified session without an X display" + need_x11},
      {"closing", with(x11("2", false, false), [](auto& s) { s.state = "closing"; }), SessionState::Other, false,
       "closing (its user has logged off)"},
  };
  for (const auto& c : cases) {
    const UserSession s = session_from_logind(c.session);
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_EQ(s.locked, c.locked) << c.what;
    EXPECT_EQ(s.detail, c.detail) << c.what;
    EXPECT_EQ(s.user, "kiosk") << c.what;
    EXPECT_EQ(s.name, c.session.id) << c.what;
    EXPECT_EQ(s.uid, std::optional<std::uint32_t>(1000)) << c.what;
    EXPECT_EQ(s.leader, 42u) << c.what;
  }
}

TEST(SessionsFromLogind, SessionNumbers) {
  EXPECT_EQ(session_number("2"), 2u);
  EXPECT_EQ(session_number("4711"), 4711u);
  // Ids that are no small number get one with the top bit set, the same
  // each time and told apart from each other.
  std::set<std::uint32_t> seen;
  for (const char* id : {"c1", "c2", "c10", "", "2147483648", "-1"}) {
    const std::uint32_t n = session_number(id);
    EXPECT_NE(n & 0x80000000u, 0u) << id;
    EXPECT_EQ(n, session_number(id)) << id;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 6u);
}

TEST(SessionsFromLogind, GraphicalEnvironment) {
  UserToken token;
  token.name = "kiosk";
  token.uid = 1000;
  token.home = "/home/kiosk";
  UserSession session;
  session.name = "2";
  session.display = ":0";
  struct Case {
    std::string what;
    Environment leader;
    std::set<std::string> present;  // paths `exists` finds
    Environment expected;
  };
  const std::vector<Case> cases = {
      {"the leader tells all; its other variables stay out",
       {{"DISPLAY", ":9"},
        {"XAUTHORITY", "/run/user/1000/xauth_x"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/b"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"LANG", "de_CH.UTF-8"},
        {"LC_TIME", "C"},
        {"XDG_DATA_DIRS", "/usr/share"},
        {"LD_PRELOAD", "/tmp/evil.so"},
        {"QUARNEL_SECRET_PASSWORD", "hunter2"},
        {"PATH", "/tmp/bin"}},
       {},
       {{"DISPLAY", ":0"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/b"},
        {"XAUTHORITY", "/run/user/1000/xauth_x"},
        {"XDG_SESSION_ID", "2"},
        {"XDG_SESSION_TYPE", "x11"},
        {"XDG_DATA_DIRS", "/usr/share"},
        {"LANG", "de_CH.UTF-8"},
        {"LC_TIME", "C"}}},
      {"nothing from the leader: where a desktop login puts them (GDM)",
       {},
       {"/run/user/1000/bus", "/run/user/1000/gdm/Xauthority", "/home/kiosk/.Xauthority"},
       {{"DISPLAY", ":0"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
        {"XAUTHORITY", "/run/user/1000/gdm/Xauthority"},
        {"XDG_SESSION_ID", "2"},
        {"XDG_SESSION_TYPE", "x11"}}},
      {"nothing from the leader, no bus, the home's Xauthority",
       {},
       {"/home/kiosk/.Xauthority"},
       {{"DISPLAY", ":0"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"},
        {"XAUTHORITY", "/home/kiosk/.Xauthority"},
        {"XDG_SESSION_ID", "2"},
        {"XDG_SESSION_TYPE", "x11"}}},
  };
  for (const auto& c : cases) {
    auto exists = [&](const std::string& p) { return c.present.count(p) > 0; };
    EXPECT_EQ(graphical_environment(session, token, c.leader, exists), c.expected) << c.what;
  }
  // Without a display of its own the session takes the leader's.
  session.display.clear();
  const auto env = graphical_environment(session, token, {{"DISPLAY", ":3"}}, [](const std::string&) { return false; });
  EXPECT_EQ(env.front(), (std::pair<std::string, std::string>("DISPLAY", ":3")));
}

std::string my_name() { return ::getpwuid(::geteuid())->pw_name; }

TEST(SessionsFromLogind, ListedFoundLockedAndRemoved) {
  LogindMock logind;
  const std::string me = my_name();
  logind.add_session("2", ::geteuid(), me, true);
  logind.update("2", {{"Type", std::string("x11")}, {"Display", std::string(":7")}});
  logind.add_session("c3", ::geteuid(), me, false);
  logind.update("c3", {{"Type", std::string("wayland")}});

  const auto list = session_list();
  EXPECT_EQ(list.source, SessionSource::login_manager);
  ASSERT_EQ(list.sessions.size(), 2u);
  auto found = find_user_session(me);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 2u);
  EXPECT_EQ(found->name, "2");
  EXPECT_EQ(found->user, me);
  EXPECT_EQ(found->display, ":7");
  EXPECT_EQ(found->state, SessionState::Active);
  EXPECT_EQ(found->locked, std::optional<bool>(false));

  logind.set_locked("2", true);
  found = find_user_session(me);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->locked, std::optional<bool>(true));
  auto one = logind::find_session("2");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_TRUE(one->locked);

  // With the X11 session gone, only the Wayland one is left: there, but not one to drive.
  logind.remove_session("2");
  found = find_user_session(me);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, session_number("c3"));
  EXPECT_EQ(found->state, SessionState::Other);
  EXPECT_EQ(found->detail, "a Wayland session; desktop journeys need an X11 session");
  logind.remove_session("c3");
  EXPECT_FALSE(find_user_session(me));
  EXPECT_FALSE(logind::find_session("2"));
}

TEST(SessionsFromLogind, TokenOfASessionCarriesItsEnvironment) {
  LogindMock logind;
  const std::string me = my_name();
  // The session's first process, with what a desktop login gives it and
  // what must not reach a program started in the session.
  qn::testing::ChildOptions leader_options;
  leader_options.argv = {"/bin/sleep", "60"};
  leader_options.env = std::vector<std::string>{"DISPLAY=:9", "XAUTHORITY=/tmp/qn-xauth", "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/qn-bus",
                                                "XDG_RUNTIME_DIR=/tmp/qn-run", "LANG=C.UTF-8", "QUARNEL_SECRET_A=hunter2",
                                                "LD_PRELOAD=/tmp/qn-evil.so"};
  qn::testing::ChildProcess leader(std::move(leader_options));
  // Its own environment once it runs its program.
  for (int i = 0; i < 200 && qn::testing::read_proc_file("/proc/" + std::to_string(leader.pid()) + "/environ")
                                     .find("DISPLAY=:9") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  logind.add_session("4", ::geteuid(), me, true);
  logind.update("4", {{"Type", std::string("x11")},
                      {"Display", std::string(":5")},
                      {"Leader", static_cast<std::uint32_t>(leader.pid())}});

  auto token = session_user_token(4);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->uid, ::geteuid());
  EXPECT_EQ(token->name, me);
  const Environment env = user_environment(*token);
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : env) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
  EXPECT_EQ(value("DISPLAY"), ":5");
  EXPECT_EQ(value("XAUTHORITY"), "/tmp/qn-xauth");
  EXPECT_EQ(value("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/tmp/qn-bus");
  EXPECT_EQ(value("XDG_RUNTIME_DIR"), "/tmp/qn-run");
  EXPECT_EQ(value("XDG_SESSION_ID"), "4");
  EXPECT_EQ(value("LANG"), "C.UTF-8");
  // The same logind for the program started there.
  EXPECT_EQ(value("DBUS_SYSTEM_BUS_ADDRESS"), logind.address());
  EXPECT_EQ(value("USER"), me);
  EXPECT_FALSE(value("QUARNEL_SECRET_A"));
  EXPECT_FALSE(value("LD_PRELOAD"));

  // A leader that has gone: the user's runtime folder.
  logind.update("4", {{"Leader", std::uint32_t{0}}});
  token = session_user_token(4);
  ASSERT_TRUE(token);
  bool runtime = false;
  for (const auto& [k, v] : token->session_env) runtime = runtime || (k == "XDG_RUNTIME_DIR" && v == "/run/user/" + std::to_string(::geteuid()));
  EXPECT_TRUE(runtime);
  EXPECT_EQ(session_user_token(5).error().text(), "No such file or directory (os error 2)");
}

// No system bus at all: the login records stand in, and the log says so once.
TEST(SessionsFromLogind, LoginRecordsWhereLogindDoesNotAnswer) {
  qn::testing::TempDir dir;
  const std::string missing = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1);
  log::Capture capture("warn");
  const auto first = session_list();
  const auto second = session_list();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(first.source, SessionSource::login_records);
  EXPECT_EQ(second.source, SessionSource::login_records);
  for (const auto& s : first.sessions) {
    EXPECT_FALSE(s.user.empty());
    EXPECT_EQ(s.state, SessionState::Active);
    EXPECT_EQ(s.locked, std::nullopt);
  }
  // Said once a process: in a process of its own (as ctest runs each test)
  // this is the first time; after another test's lookup, not again.
  const std::string text = capture.text();
  const auto at = text.find("login records (utmpx)");
  if (at != std::string::npos) {
    EXPECT_EQ(text.find("login records (utmpx)", at + 1), std::string::npos) << "said once: " << text;
    EXPECT_NE(text.find("sessions: logind: the system bus cannot be reached: "), std::string::npos) << text;
  }
  EXPECT_FALSE(logind::find_session("2"));
}

}  // namespace
}  // namespace qn::platform::session
