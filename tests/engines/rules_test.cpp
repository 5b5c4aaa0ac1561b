// The engines' rules and facts: app slugs and the allow-list, the facts'
// initial values and JSON form, and the desktop permit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "engines/fakes.hpp"
#include "support/log_capture.hpp"

namespace qn::engines {
namespace {

using async::testing::eventually;
using async::testing::run_main;
using namespace std::chrono_literals;

// Engines whose environment lookup reads `env` instead of the process's.
std::shared_ptr<Engines> make(DesktopMode mode, std::vector<std::string> apps, std::uint32_t concurrency = 1,
                              std::map<std::string, std::string> env = {}) {
  Hooks hooks;
  // The fake's operations take the place of the real browser's, since these tests are about names,
  // facts and permits.
  hooks.browser = testing::FakeChromium().ops();
  // The lambda copies `env`, because the hook is moved into the engines and can be called after
  // make has returned, when a reference to the parameter would dangle.
  hooks.env = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // A missing name gives nullopt, not an empty string. With the default empty map no name is
    // found, so the USERNAME and USER of the machine running the tests cannot leak into the facts.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return Engines::create(browser::LaunchOptions{}, concurrency, std::move(mode), std::move(apps), std::move(hooks));
}

// Letters and numbers are kept in lower case, each run of other characters becomes one hyphen, and
// hyphens at the ends are dropped. So "  Calc.exe  " loses its blanks and its dot turns into the
// hyphen of calc-exe.
TEST(AppSlug, Cases) {
  // Some literals are split in two because a hex escape takes in every hex digit after it: written
  // in one piece, \x89 followed by CRAN would be read as \x89C.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Notepad++", "notepad"},
      {"Microsoft Edge", "microsoft-edge"},
      {"Microsoft_Edge", "microsoft-edge"},
      {"  Calc.exe  ", "calc-exe"},
      {"Word 2019", "word-2019"},
      {"--a--b--", "a-b"},
      {"\xC3\x89" "CRAN", "\xC3\xA9" "cran"},                   // ÉCRAN -> écran
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: each capital sigma alone is σ
      {"\xE2\x85\xAB", "\xE2\x85\xBB"},                          // Ⅻ (a number letter) -> ⅻ
      {"x\xC2\xBDy", "x\xC2\xBDy"},                              // ½ is numeric (No)
      {"a\xE2\x80\x94" "b", "a-b"},                              // an em dash separates
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // letters without case stay
      {"+++", ""},
      {" * ", ""},
      {"", ""},
      {"\xFF" "app\xFE", "app"},  // invalid bytes read as U+FFFD, a separator
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(app_slug(name), slug) << name;
}

// Entry and name are compared by their whole slugs, not by prefix: "Microsoft_Edge" and "Microsoft
// Edge" both give microsoft-edge and match, while calc does not match calculator.
TEST(CheckApp, AllowList) {
  struct Case {
    std::vector<std::string> apps;
    std::string app;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, "Notepad", false},
      {{"*"}, "Notepad", true},
      {{"*"}, "+++", true},  // the wildcard allows names without letters too
      {{"*"}, "", true},
      {{"Microsoft_Edge"}, "Microsoft Edge", true},
      {{"microsoft edge"}, "Microsoft Edge", true},
      {{"notepad"}, "Notepad++", true},
      {{"Calc"}, "Calculator", false},
      {{"calc", "notepad"}, "NOTEPAD", true},
      {{"**"}, "Notepad", false},  // only the one-character "*" is the wildcard
      // Entries without letters or digits name no app: they never match,
      // not even an app name without letters or digits.
      {{" * "}, "Notepad", false},
      {{" * "}, "+++", false},
      {{"+++"}, "", false},
      {{"+++", "notepad"}, "-", false},
      {{"+++", "notepad"}, "Notepad", true},
      {{" Calc.exe "}, "calc-exe", true},  // blanks and punctuation fold like the name's
      {{"", "  ", "!!!"}, "", false},       // blank entries match no app, not even a nameless one
      {{"", "  ", "!!!"}, "???", false},
  };
  for (const auto& c : cases) {
    // The list is fixed when the engines are created, so each case needs its own.
    auto engines = make(DesktopMode::this_session(false), c.apps);
    auto r = engines->check_app(c.app);
    EXPECT_EQ(r.has_value(), c.allowed) << c.app << " against " << ::testing::PrintToString(c.apps);
    // The text is read only if there was a refusal; an app allowed by mistake has already failed
    // the check above.
    if (!c.allowed && !r) {
      // The name is appended as given, so for an empty name the message ends in the blank after
      // "list".
      EXPECT_EQ(r.error().message, "desktop_apps of this runner does not list " + c.app);
    }
  }
}

// The slug of this name would be notepad-x86. The message must show the name as the caller wrote
// it, not the form used for comparing.
TEST(CheckApp, RefusalRepeatsTheNameAsGiven) {
  auto engines = make(DesktopMode::user_session("kiosk"), {"calc"});
  auto r = engines->check_app("Notepad++ (x86)");
  // ASSERT stops the test here, as the next line reads the error.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "desktop_apps of this runner does not list Notepad++ (x86)");
  // The mode plays no part.
  EXPECT_TRUE(make(DesktopMode::off("no"), {"calc"})->check_app("Calc"));
}

TEST(CheckApp, EntriesThatNameNoAppAreReported) {
  // The capture has to exist before the engines do, because the warnings are logged while
  // Engines::create goes through the list.
  qn::testing::LogCapture capture("warn");
  auto engines = make(DesktopMode::this_session(false), {"notepad", " * ", "*", "+++"});
  const auto lines = capture.lines();
  // Two of the four entries are reported, in list order. "*" has an empty slug as well, but as the
  // wildcard it is exempt. ASSERT guards the indexing below.
  ASSERT_EQ(lines.size(), 2u) << capture.text();
  EXPECT_NE(lines[0].find("WARN engines: desktop_apps entry \" * \" names no app"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("entry \"+++\" names no app"), std::string::npos) << lines[1];
  // The reported list is the list as given.
  EXPECT_EQ(engines->desktop_health().apps, (std::vector<std::string>{"notepad", " * ", "*", "+++"}));
}

// The facts are read straight after creation, with no refresh and no start in between, so neither
// the browser nor the desktop is available in any row, whatever the mode.
TEST(Facts, InitialValues) {
  struct Case {
    std::string name;
    DesktopMode mode;
    std::map<std::string, std::string> env;
    std::string browser_json;
    std::string desktop_json;
  };
  const std::vector<std::string> apps = {"notepad", "Calc"};
  // With the desktop off, the app list is reported empty and the user is left out, although both
  // were supplied. In this session USERNAME wins over USER, and with neither the user is an empty
  // string, not a missing key. A configured user session ignores the environment: ann is set,
  // CORP\kiosk is reported.
  const std::vector<Case> cases = {
      {"off", DesktopMode::off("desktop_user is not set in agent.toml"), {{"USERNAME", "ann"}},
       R"({"available":false,"concurrency":4,"message":null})",
       R"({"enabled":false,"available":false,"apps":[],"message":"desktop_user is not set in agent.toml"})"},
      {"this session, USERNAME first", DesktopMode::this_session(true), {{"USERNAME", "ann"}, {"USER", "bob"}},
       R"({"available":false,"concurrency":4,"message":null})",
       R"({"enabled":true,"available":false,"user":"ann","apps":["notepad","Calc"],"message":null})"},
      {"this session, USER", DesktopMode::this_session(false), {{"USER", "bob"}},
       R"({"available":false,"concurrency":4,"message":null})",
       R"({"enabled":true,"available":false,"user":"bob","apps":["notepad","Calc"],"message":null})"},
      {"this session, no name", DesktopMode::this_session(false), {},
       R"({"available":false,"concurrency":4,"message":null})",
       R"({"enabled":true,"available":false,"user":"","apps":["notepad","Calc"],"message":null})"},
      {"user session", DesktopMode::user_session("CORP\\kiosk"), {{"USERNAME", "ann"}},
       R"({"available":false,"concurrency":4,"message":null})",
       R"({"enabled":true,"available":false,"user":"CORP\\kiosk","apps":["notepad","Calc"],"message":null})"},
  };
  for (const auto& c : cases) {
    // The 4 passed here is the concurrency expected in the browser's JSON. `c.mode` is copied, so
    // it can still be compared below.
    auto engines = make(c.mode, apps, 4, c.env);
    EXPECT_EQ(to_json(engines->browser_health()), c.browser_json) << c.name;
    EXPECT_EQ(to_json(engines->desktop_health()), c.desktop_json) << c.name;
    EXPECT_EQ(engines->desktop_mode(), c.mode) << c.name;
  }
}

// This test passes no hooks, so the lookup reads the real process environment. That state is
// shared with other tests in the same process, hence the clean-up at the end.
TEST(Facts, ProcessEnvironmentNeedsValidText) {
  const char* user_before = std::getenv("USER");
  // The value is copied into a string at once, since the pointer from getenv may no longer hold it
  // after setenv.
  const std::optional<std::string> saved_user = user_before ? std::optional<std::string>(user_before) : std::nullopt;
  ::setenv("USERNAME", "caf\xE9", 1);  // not UTF-8: passed over
  ::setenv("USER", "zoe", 1);
  // USERNAME ends in a lone 0xE9 byte, which is no complete UTF-8 sequence, so the lookup goes on
  // to USER and finds zoe.
  auto engines = Engines::create(browser::LaunchOptions{}, 1, DesktopMode::this_session(false), {});
  EXPECT_EQ(engines->desktop_health().user, std::optional<std::string>("zoe"));
  ::setenv("USERNAME", "ann", 1);
  // Once USERNAME is valid text it comes before USER again, which is still zoe.
  EXPECT_EQ(Engines::create(browser::LaunchOptions{}, 1, DesktopMode::this_session(false), {})->desktop_health().user,
            std::optional<std::string>("ann"));
  ::unsetenv("USERNAME");
  // A USER that was unset before must be unset again, as an empty value would not be the same
  // thing.
  if (saved_user) {
    ::setenv("USER", saved_user->c_str(), 1);
  } else {
    ::unsetenv("USER");
  }
}

// An absent version, user, session or state leaves its key out, while an absent message is written
// as null. The comparison is on exact text, so key order and spacing count too.
TEST(Facts, JsonForm) {
  struct Case {
    std::string json;
    std::string expected;
  };
  BrowserHealth started{true, "120.0.6099.224", 8, std::nullopt};
  BrowserHealth failed{false, "120.0.6099.224", 1, "chromium did not start within 30s"};
  // The largest 32-bit unsigned value shows that the number is not written as signed. The message
  // mixes characters that need escaping with é and a slash, which must pass unchanged.
  BrowserHealth odd{false, std::nullopt, 4294967295u, "quote \" back \\ line\n tab\t ctl\x01 \xC3\xA9 /"};
  DesktopHealth locked{true, false, "CORP\\kiosk", 2, "locked", {"*"}, "the session is locked"};
  // An empty user is still a value: its key is written, unlike the absent session and state beside
  // it.
  DesktopHealth empty_user{true, true, "", std::nullopt, std::nullopt, {}, std::nullopt};
  // Session 0 is a real id and must appear, not be taken for absent.
  DesktopHealth bad_text{true, true, "a\xFF" "b", 0, "active", {"x\xFE"}, std::nullopt};
  const std::vector<Case> cases = {
      {to_json(started), R"({"available":true,"version":"120.0.6099.224","concurrency":8,"message":null})"},
      {to_json(failed),
       R"({"available":false,"version":"120.0.6099.224","concurrency":1,"message":"chromium did not start within 30s"})"},
      {to_json(odd),
       "{\"available\":false,\"concurrency\":4294967295,\"message\":\"quote \\\" back \\\\ line\\n tab\\t ctl\\u0001 "
       "\xC3\xA9 /\"}"},
      {to_json(locked),
       R"({"enabled":true,"available":false,"user":"CORP\\kiosk","session":2,"state":"locked","apps":["*"],"message":"the session is locked"})"},
      {to_json(empty_user), R"({"enabled":true,"available":true,"user":"","apps":[],"message":null})"},
      // Text from outside that is not UTF-8 is written with U+FFFD.
      {to_json(bad_text),
       "{\"enabled\":true,\"available\":true,\"user\":\"a\xEF\xBF\xBD" "b\",\"session\":0,\"state\":\"active\","
       "\"apps\":[\"x\xEF\xBF\xBD\"],\"message\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected);
}

TEST(DesktopPermit, OneHolderAtATime) {
  auto engines = make(DesktopMode::this_session(false), {"*"});
  auto first = engines->try_acquire_desktop();
  // The optional is dereferenced next, so the test must stop if it is empty.
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->valid());
  // While the unit is taken, the try returns empty at once and does not wait.
  EXPECT_FALSE(engines->try_acquire_desktop().has_value());
  // Destroying the permit gives the unit back; no call to release is needed.
  first.reset();
  auto second = engines->try_acquire_desktop();
  ASSERT_TRUE(second.has_value());
  // A permit outlives the engines that gave it and still returns its unit.
  std::weak_ptr<Engines> gone = engines;
  // This drops the last strong reference. That the weak pointer expires shows the permit does not
  // keep the engines alive, so what it returns its unit to must not depend on them.
  engines.reset();
  EXPECT_TRUE(gone.expired());
  second->release();
  EXPECT_FALSE(second->valid());
}

TEST(DesktopPermit, WaitersAreServedInArrivalOrder) {
  run_main([]() -> boost::asio::awaitable<void> {
    auto engines = make(DesktopMode::this_session(false), {"*"});
    // The desktop is taken before any waiter starts, so that the three have to queue.
    auto held = engines->try_acquire_desktop();
    auto ex = co_await boost::asio::this_coro::executor;
    auto order = std::make_shared<std::vector<int>>();
    auto order_mutex = std::make_shared<std::mutex>();
    auto arrived = std::make_shared<std::atomic<int>>(0);
    std::vector<async::Task<void>> waiters;
    for (int i = 0; i < 3; ++i) {
      // Each waiter queues only after the one before it is queued.
      co_await eventually([&] { return arrived->load() == i; });
      // The lambda captures nothing and takes what it needs as parameters, which are copied into
      // the coroutine's frame. `body` itself is gone at the end of the iteration, while the
      // coroutine still runs.
      auto body = [](std::shared_ptr<Engines> e, int n, std::shared_ptr<std::vector<int>> out,
                     std::shared_ptr<std::mutex> m, std::shared_ptr<std::atomic<int>> a) -> boost::asio::awaitable<void> {
        auto waiting = e->acquire_desktop();
        // On the single thread nothing else runs between this count and the suspension below, so
        // whoever sees the new count can rely on this waiter being queued.
        a->fetch_add(1);
        DesktopPermit permit = co_await std::move(waiting);
        {
          // The inner scope releases the mutex before the coroutine suspends again.
          std::lock_guard lock(*m);
          out->push_back(n);
        }
        co_await async::sleep_for(5ms);  // holds it a moment; the next waits
      };
      waiters.push_back(async::spawn(ex, body(engines, i, order, order_mutex, arrived)));
    }
    co_await eventually([&] { return arrived->load() == 3; });
    // Nobody gets it while it is held.
    EXPECT_TRUE(order->empty());
    held.reset();
    // Joining the waiters first means that their writes are done, so the vector can be read
    // without the mutex.
    for (auto& w : waiters) co_await w.join();
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
    // Each waiter's permit ended with its body, so the unit is free again.
    EXPECT_TRUE(engines->try_acquire_desktop().has_value());
  }, 1);  // one thread: a waiter is queued before the next one starts
}

}  // namespace
}  // namespace qn::engines
