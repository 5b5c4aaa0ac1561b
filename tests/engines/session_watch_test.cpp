// The desktop session watch: the desktop user's session into the desktop
// facts, and which sessions count as that user's.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <tuple>

#include "engines/fakes.hpp"
#include "support/logind_mock.hpp"
#include "support/user_session.hpp"

namespace qn::engines {
namespace {

namespace asio = boost::asio;
using async::testing::run_main;
using platform::session::RawSession;
using platform::session::SessionState;
using platform::session::UserSession;
using testing::SessionTable;
using qn::testing::user_session;

// The table's lookup and the fake browser overwrite whatever the caller set for those two hooks;
// other hooks pass through. Tests may change the table after this call, and the next refresh sees
// the change.
std::shared_ptr<Engines> make(DesktopMode mode, const SessionTable& table, Hooks hooks = {}) {
  hooks.browser = testing::FakeChromium().ops();
  hooks.desktop.find_user_session = table.lookup();
  return Engines::create(browser::LaunchOptions{}, 1, std::move(mode), {"calc"}, std::move(hooks));
}

TEST(SessionWatch, OtherModesChangeNothing) {
  for (const auto& mode : {DesktopMode::off("desktop_user is not set in agent.toml"), DesktopMode::this_session(false)}) {
    SessionTable table;
    // An active session is on offer, so a lookup made by mistake would have something to write
    // into the facts.
    table.set(user_session("kiosk", 2, SessionState::Active, false));
    auto engines = make(mode, table);
    const auto before = engines->desktop_health();
    engines->refresh_session();
    EXPECT_EQ(engines->desktop_health(), before);
    EXPECT_EQ(engines->desktop_health().state, std::nullopt);
    // Unchanged facts alone would not show that the lookup was skipped; the count does.
    EXPECT_EQ(table.lookups(), 0);
  }
}

// One Engines goes through the steps in order, each starting from the facts the last one left.
// That is why the first logged-off step has no session id and the final one still shows 4.
TEST(SessionWatch, SessionStatesInTurn) {
  struct Step {
    std::optional<UserSession> session;
    std::string json;  // the desktop facts after the refresh
  };
  const std::string not_logged_on = "kiosk is not logged on; desktop journeys need its session (autologon)";
  // Only an active session that is not known to be locked makes the desktop available. The lock
  // flag matters for active sessions alone: session 3, disconnected with the flag set, is reported
  // as disconnected, not locked.
  const std::vector<Step> steps = {
      {std::nullopt,
       R"({"enabled":true,"available":false,"user":"kiosk","state":"logged-off","apps":["calc"],"message":")" +
           not_logged_on + R"("})"},
      {user_session("kiosk", 2, SessionState::Active, false),
       R"({"enabled":true,"available":true,"user":"kiosk","session":2,"state":"active","apps":["calc"],"message":null})"},
      {user_session("kiosk", 2, SessionState::Active, true),
       R"({"enabled":true,"available":false,"user":"kiosk","session":2,"state":"locked","apps":["calc"],"message":"the session is locked; input does not reach apps"})"},
      // Unlocked again.
      {user_session("kiosk", 2, SessionState::Active, false),
       R"({"enabled":true,"available":true,"user":"kiosk","session":2,"state":"active","apps":["calc"],"message":null})"},
      // No lock state known: taken as unlocked.
      {user_session("kiosk", 3, SessionState::Active, std::nullopt),
       R"({"enabled":true,"available":true,"user":"kiosk","session":3,"state":"active","apps":["calc"],"message":null})"},
      {user_session("kiosk", 3, SessionState::Disconnected, true),
       R"({"enabled":true,"available":false,"user":"kiosk","session":3,"state":"disconnected","apps":["calc"],"message":"the session is disconnected (an RDP client left); nothing renders until it is connected to the console"})"},
      {user_session("kiosk", 4, SessionState::Other, false),
       R"({"enabled":true,"available":false,"user":"kiosk","session":4,"state":"other","apps":["calc"],"message":"the session is other"})"},
      // Logged off after session 4: the id last seen stays.
      {std::nullopt,
       R"({"enabled":true,"available":false,"user":"kiosk","session":4,"state":"logged-off","apps":["calc"],"message":")" +
           not_logged_on + R"("})"},
  };
  SessionTable table;
  auto engines = make(DesktopMode::user_session("kiosk"), table);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The table is changed first, because refresh_session reads it at the moment of the call.
    table.set(steps[i].session);
    engines->refresh_session();
    EXPECT_EQ(to_json(engines->desktop_health()), steps[i].json) << "step " << i;
  }
  // The configured name is looked up unchanged.
  for (const auto& asked : table.asked()) EXPECT_EQ(asked, "kiosk");
}

TEST(SessionWatch, ClearsTheMessageOfAFailedStart) {
  run_main([]() -> asio::awaitable<void> {
    SessionTable table;
    // With an active session, desktop() gets past the session check and as far as starting the
    // worker, which is where this test wants it to fail.
    table.set(user_session("kiosk", 2, SessionState::Active, false));
    Hooks hooks;
    // Any path will do: the start hook below ignores it, so the program is not run.
    hooks.desktop.program = []() -> Result<std::filesystem::path> {
      return Result<std::filesystem::path>(boost::system::in_place_value, "/bin/false");
    };
    // The id goes to the inner coroutine as a parameter and so lives in its frame. A captured id
    // would belong to a temporary lambda, destroyed before the coroutine first runs.
    hooks.desktop.start_in_session = [](std::uint32_t id, std::filesystem::path) {
      return [](std::uint32_t session) -> asio::awaitable<Result<DesktopClientPtr, desktop::DesktopError>> {
        co_return desktop::DesktopError::worker(fmt::format("starting the worker in session {}: denied", session));
      }(id);
    };
    auto engines = make(DesktopMode::user_session("kiosk"), table, std::move(hooks));
    engines->refresh_session();
    auto r = co_await engines->desktop();
    // The plain ASSERT macros use `return`, which a coroutine does not allow.
    CO_ASSERT_FALSE(r);
    // The failed start puts its own text into the facts and takes the availability away, although
    // session 2 is still active.
    EXPECT_EQ(engines->desktop_health().message,
              std::optional<std::string>("desktop worker: starting the worker in session 2: denied"));
    EXPECT_FALSE(engines->desktop_health().available);
    // The session is the same as at the first refresh, yet the facts must be written anew.
    // Skipping the update for an unchanged session would leave the desktop unavailable with the
    // old message.
    engines->refresh_session();
    const auto health = engines->desktop_health();
    EXPECT_TRUE(health.available);
    EXPECT_EQ(health.message, std::nullopt);
    EXPECT_EQ(health.state, std::optional<std::string>("active"));
  });
}

// The real lookup (platform::session::find_user_session) over these sessions.
std::function<std::optional<UserSession>(std::string_view)> real_lookup_over(std::vector<RawSession> raw) {
  // The closure owns the list and hands out a copy for each lookup; the inner lambda only borrows
  // it while the lookup runs.
  return [raw = std::move(raw)](std::string_view user) {
    return platform::session::find_user_session(user, [&raw] { return raw; });
  };
}

// With the real lookup over a session list: active sessions first, and a
// bare user name finds only this computer's account of that name.
TEST(SessionWatch, RealLookupOverTheSessionList) {
  struct Case {
    std::string user;
    std::vector<RawSession> raw;
    std::optional<std::uint32_t> session;  // none: logged off
  };
  // Taken at run time, because a bare name also matches an account whose domain is the name of the
  // machine running the test.
  const std::string here = platform::session::computer_name();
  // In the first row session 9 is chosen although session 1 comes before it in the list. In the
  // fourth, session 5 belongs to CORP, so the bare name falls to session 6.
  const std::vector<Case> cases = {
      {"kiosk", {{1, 4, "kiosk", "", std::nullopt}, {9, 0, "kiosk", "", 1}}, 9},
      {"kiosk", {{1, 4, "kiosk", here, std::nullopt}}, 1},
      // The same name in a domain is another account.
      {"kiosk", {{5, 0, "kiosk", "CORP", 1}}, std::nullopt},
      {"kiosk", {{5, 0, "kiosk", "CORP", 1}, {6, 4, "kiosk", "", std::nullopt}}, 6},
      // On Linux the only domain is this computer: another one names none of its accounts.
      {"CORP\\kiosk", {{5, 0, "kiosk", "CORP", 1}, {6, 0, "kiosk", "OTHER", 1}}, std::nullopt},
      {"kiosk", {{7, 0, "ann", "", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The hooks are set up by hand, since make would replace the session lookup with a table's.
    Hooks hooks;
    hooks.browser = testing::FakeChromium().ops();
    hooks.desktop.find_user_session = real_lookup_over(c.raw);
    // The id last seen survives a log-off, so engines kept from an earlier row would break the
    // check for no session below.
    auto engines = Engines::create(browser::LaunchOptions{}, 1, DesktopMode::user_session(c.user), {}, std::move(hooks));
    engines->refresh_session();
    const auto health = engines->desktop_health();
    if (c.session) {
      EXPECT_EQ(health.session, c.session) << c.user;
      // The rows differ in the state they lead to, so only logged-off is ruled out here.
      EXPECT_NE(health.state, std::optional<std::string>("logged-off")) << c.user;
    } else {
      EXPECT_EQ(health.state, std::optional<std::string>("logged-off")) << c.user;
      EXPECT_EQ(health.session, std::nullopt) << c.user;
    }
  }
}

TEST(SessionWatch, BareNameNeverStartsAWorkerInADomainAccountsSession) {
  run_main([]() -> asio::awaitable<void> {
    auto started = std::make_shared<std::atomic<int>>(0);
    Hooks hooks;
    hooks.browser = testing::FakeChromium().ops();
    // The one session is that of kiosk in CORP, which the bare name must not find.
    hooks.desktop.find_user_session = real_lookup_over({{5, 0, "kiosk", "CORP", 1}});
    hooks.desktop.start_in_session = [started](std::uint32_t, std::filesystem::path) {
      // Counted when the hook is called, so even a start whose coroutine is never awaited would
      // show.
      started->fetch_add(1);
      return [](int) -> asio::awaitable<Result<DesktopClientPtr, desktop::DesktopError>> {
        co_return desktop::DesktopError::worker("must not be started");
      }(0);
    };
    auto engines = Engines::create(browser::LaunchOptions{}, 1, DesktopMode::user_session("kiosk"), {}, std::move(hooks));
    // There is no refresh before this: desktop() looks the session up itself and refuses with the
    // same text the facts use for a user who is not logged on.
    auto r = co_await engines->desktop();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kiosk is not logged on; desktop journeys need its session (autologon)");
    EXPECT_EQ(started->load(), 0);
  });
}

// The real lookup over logind (its stand-in on a bus of the test's own): the
// user logs on, locks, unlocks, switches away, has only a Wayland session,
// logs off.
TEST(SessionWatch, LogindSessionsInTurn) {
  run_main([]() -> asio::awaitable<void> {
    // Declared before the engines, so it is destroyed after them.
    qn::testing::LogindMock logind;
    // The sessions below are added under the effective user's id, so the configured name has to be
    // that user's. The copy is needed because getpwuid returns storage that later calls may
    // overwrite.
    const std::string me = ::getpwuid(::geteuid())->pw_name;
    auto started = std::make_shared<std::atomic<int>>(0);
    // The session lookup is left unset, so the engines use their default one, which asks logind.
    Hooks hooks;
    hooks.browser = testing::FakeChromium().ops();
    hooks.desktop.start_in_session = [started](std::uint32_t, std::filesystem::path) {
      started->fetch_add(1);
      return [](int) -> asio::awaitable<Result<DesktopClientPtr, desktop::DesktopError>> {
        co_return desktop::DesktopError::worker("not in this test");
      }(0);
    };
    auto engines = Engines::create(browser::LaunchOptions{}, 1, DesktopMode::user_session(me), {}, std::move(hooks));
    // Refreshing before reading makes each expectation below reflect the latest change in logind.
    // An absent state or message becomes "", but the session stays optional, so that no id can be
    // told from an id.
    auto facts = [&] {
      engines->refresh_session();
      const auto h = engines->desktop_health();
      return std::make_tuple(h.state.value_or(""), h.available, h.message.value_or(""), h.session);
    };
    using Facts = std::tuple<std::string, bool, std::string, std::optional<std::uint32_t>>;
    EXPECT_EQ(facts(), (Facts{"logged-off", false, not_logged_on(me), std::nullopt}));

    logind.add_session("2", ::geteuid(), me, true);
    // The type decides whether the session is usable: x11 leads to active here, while the Wayland
    // session further down ends up as other.
    logind.update("2", {{"Type", std::string("x11")}, {"Display", std::string(":0")}});
    // The id "2" is text in logind and a number in the facts.
    EXPECT_EQ(facts(), (Facts{"active", true, "", 2u}));
    logind.set_locked("2", true);
    EXPECT_EQ(facts(), (Facts{"locked", false, "the session is locked; input does not reach apps", 2u}));
    logind.set_locked("2", false);
    EXPECT_EQ(facts(), (Facts{"active", true, "", 2u}));
    // Another session took the seat.
    logind.update("2", {{"Active", false}, {"State", std::string("online")}});
    // A session that is online but not active counts as disconnected; the id stays 2, as it is
    // still the user's session.
    EXPECT_EQ(facts(), (Facts{"disconnected", false, std::string(kDisconnectedMessage), 2u}));

    // No refresh happens between the removal and the new session, so the engines go from session 2
    // directly to 5 without a logged-off state.
    logind.remove_session("2");
    logind.add_session("5", ::geteuid(), me, true);
    logind.update("5", {{"Type", std::string("wayland")}});
    // The facts and the refusal end in the same words but begin differently, so the shared part is
    // kept here.
    const std::string wayland = "a Wayland session; desktop journeys need an X11 session";
    EXPECT_EQ(facts(), (Facts{"other", false, "the session is " + wayland, 5u}));
    // The session exists, but desktop() turns it down before any worker is started.
    auto refused = co_await engines->desktop();
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the session of " + me + " is " + wayland);

    logind.remove_session("5");
    // Unlike at the start of the test, a session has been seen by now, so its id 5 stays in the
    // logged-off facts.
    EXPECT_EQ(facts(), (Facts{"logged-off", false, not_logged_on(me), 5u}));
    refused = co_await engines->desktop();
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, not_logged_on(me));
    // Neither of the two refusals reached the start hook.
    EXPECT_EQ(started->load(), 0);
  });
}

}  // namespace
}  // namespace qn::engines
