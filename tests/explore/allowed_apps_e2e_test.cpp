// The desktop_apps allow-list holds for the app that starts, not only for the
// name a journey or an exploration gives: the worker resolves a name by its
// listed name first, then by title or alias, so a name whose slug the list
// holds may be the title of another app. Two apps of the desktop user, "Q
// Calc" (listed as q-calc-2) and "Q Calc." (q-calc), and the list ["q-calc"]:
// a scheduled journey, a trial run and an exploration `open` of "Q Calc" are
// refused and start nothing, while "Q Calc." starts; a name the list does not
// hold is refused as it always was, with the same message.
//
// The worker is the real one, a process of the test program
// quarnel-agent-model-desktop over a model desktop of those two apps; the
// runs and requests go through the service's and the exploration's own code.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async_test_support.hpp"
#include "engines/engines.hpp"
#include "explore/serve.hpp"
#include "server/client.hpp"
#include "server/records.hpp"
#include "service/apply.hpp"
#include "service/backends.hpp"
#include "support/temp_dir.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using testing::TempDir;

constexpr std::string_view kRefused = "desktop_apps of this runner does not list";
const std::string kDotted = "C:\\Apps\\qcalc-dotted.exe";  // "Q Calc.", listed as q-calc
const std::string kPlain = "C:\\Apps\\qcalc-plain.exe";    // "Q Calc", listed as q-calc-2

// The model desktop of the two apps; the worker reads it from
// QUARNEL_DESKTOP_FIXTURE.
struct Desk {
  TempDir dir;
  fs::path trace;

  Desk() {
    trace = dir.path() / "trace.jsonl";
    auto app = [](const std::string& path, const std::string& title) {
      // A window the worker takes as the app's: a title and a few controls.
      const json controls = json::array({{{"role", "edit"}, {"name", "Display"}, {"rect", {110, 110, 100, 20}}},
                                         {{"role", "button"}, {"name", "1"}, {"rect", {110, 140, 20, 20}}},
                                         {{"role", "button"}, {"name", "2"}, {"rect", {140, 140, 20, 20}}}});
      const json window = {{"title", title},
                           {"rect", {100, 100, 300, 200}},
                           {"appear_ms", 50},
                           {"tree", {{"role", "window"}, {"children", controls}}}};
      return json{{"path", path}, {"windows", json::array({window})}};
    };
    // Same source, so the smaller target keeps the plain name q-calc.
    const json fixture = {{"trace", trace.string()},
                          {"shortcuts", json::array({{{"name", "Q Calc."}, {"target", kDotted}},
                                                     {{"name", "Q Calc"}, {"target", kPlain}}})},
                          {"files", {kDotted, kPlain}},
                          {"apps", json::array({app(kDotted, "Q Calc."), app(kPlain, "Q Calc")})}};
    const fs::path file = dir.write("desk.json", fixture.dump());
    ::setenv("QUARNEL_DESKTOP_FIXTURE", file.c_str(), 1);
    // The model desktop needs no display, and the test's caller's DISPLAY
    // would decide where root starts a worker: there is none.
    if (const char* d = std::getenv("DISPLAY")) display = d;
    ::unsetenv("DISPLAY");
  }
  ~Desk() {
    ::unsetenv("QUARNEL_DESKTOP_FIXTURE");
    if (display) ::setenv("DISPLAY", display->c_str(), 1);
  }

  std::optional<std::string> display;

  // How often the app at `path` was started.
  int launches(const std::string& path) const {
    std::ifstream in(trace);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      const json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "launch" && event.value("path", "") == path) ++n;
    }
    return n;
  }
};

// Engines whose desktop worker is the model desktop's program, in this session.
std::shared_ptr<engines::Engines> desktop_engines(std::vector<std::string> apps) {
  engines::Hooks hooks;
  hooks.desktop.program = []() -> Result<fs::path> {
    return Result<fs::path>(boost::system::in_place_value, fs::path(QN_MODEL_AGENT_EXE));
  };
  return engines::Engines::create(browser::LaunchOptions{}, 1, engines::DesktopMode::this_session(false),
                                  std::move(apps), std::move(hooks));
}

json journey_of(const std::string& app) {
  return json{{"name", "calc"},
              {"interval", "5m"},
              {"timeout", "30s"},
              {"desktop", {{"app", app}}},
              {"script", "app.step('look');"},
              {"script_hash", "h"}};
}

server::ExploreRequest request(int n, std::string op, json body) {
  server::ExploreRequest r;
  r.id[15] = static_cast<std::uint8_t>(n);
  r.session[15] = static_cast<std::uint8_t>(n);
  r.op = std::move(op);
  r.body = std::move(body);
  return r;
}

// What came of asking for an app one way: started, or refused with a text.
// (A constructor, not an aggregate: g++ 12 mishandles aggregate temporaries
// in co_return.)
struct Outcome {
  Outcome(bool s, std::string m) : started(s), message(std::move(m)) {}
  bool started = false;
  std::string message;
};

enum class Way { journey, trial, open };

asio::awaitable<Outcome> attempt(Way way, const std::shared_ptr<engines::Engines>& engines,
                                 const std::shared_ptr<explore::ExploreState>& state, const std::string& app, int n) {
  std::string started_not;
  if (way == Way::journey) {
    // A scheduled run, as the service makes its plan and runs it.
    auto helper = server::proto::helper_journey_from_value(journey_of(app));
    if (!helper) co_return Outcome(false, helper.error().text());
    auto converted = service::to_journey(*helper, 1, nullptr);
    if (!converted) co_return Outcome(false, converted.error().message);
    auto access = service::engine_access(engines, system_clock());
    const run::RunOptions options;
    auto report = co_await access->run(converted->first, options, std::chrono::seconds(30));
    if (!report) co_return Outcome(false, started_not);
    co_return Outcome(report->result == run::RunResult::passed, report->message.value_or(started_not));
  }
  if (way == Way::trial) {
    const server::ExploreRequest trial = request(n, "try", json{{"journey", journey_of(app)}});
    json answer = co_await explore::handle_request(state, trial);
    if (answer.contains("error")) co_return Outcome(false, answer["error"].get<std::string>());
    const json& message = answer["message"];
    co_return Outcome(answer["result"] == "passed", message.is_string() ? message.get<std::string>() : started_not);
  }
  const server::ExploreRequest open = request(n, "open", json{{"app", app}});
  json answer = co_await explore::handle_request(state, open);
  if (answer.contains("error")) co_return Outcome(false, answer["error"].get<std::string>());
  const server::ExploreRequest close = request(n, "close", nullptr);
  co_await explore::handle_request(state, close);
  co_return Outcome(true, started_not);
}

TEST(AllowedApps, TheListIsCheckedOnTheAppThatStarts) {
  Desk desk;
  const char* ways[] = {"scheduled journey", "trial run", "exploration open"};
  struct Case {
    std::string app;
    bool starts;
    std::string message;  // what a refusal says, the start's prefix aside
  };
  const Case cases[] = {
      // The title of q-calc-2, though its slug is the listed q-calc.
      {"Q Calc", false, "desktop_apps of this runner does not list q-calc-2, which \"Q Calc\" names"},
      // The title of q-calc itself.
      {"Q Calc.", true, ""},
      // Refused before the worker is asked, as before.
      {"Q Calculator", false, "desktop_apps of this runner does not list Q Calculator"},
  };
  async::testing::run_main([&]() -> asio::awaitable<void> {
    auto engines = desktop_engines({"q-calc"});
    auto client = server::client::new_client("https://127.0.0.1:9", {});
    if (!client) {
      ADD_FAILURE() << client.error().message;
      co_return;
    }
    auto state = explore::ExploreState::create(*client, "token", engines, 1, std::nullopt);
    int n = 0;
    for (Way way : {Way::journey, Way::trial, Way::open}) {
      for (const auto& c : cases) {
        // (No SCOPED_TRACE: the coroutine may go on on another thread.)
        const std::string where = std::string(ways[static_cast<int>(way)]) + ": " + c.app;
        const int dotted = desk.launches(kDotted);
        const int plain = desk.launches(kPlain);
        const Outcome got = co_await attempt(way, engines, state, c.app, ++n);
        EXPECT_EQ(got.started, c.starts) << where << ": " << got.message;
        if (!c.starts) {
          EXPECT_NE(got.message.find(c.message), std::string::npos) << where << ": " << got.message;
          EXPECT_EQ(desk.launches(kDotted), dotted) << where;
        } else {
          EXPECT_EQ(desk.launches(kDotted), dotted + 1) << where;
        }
        EXPECT_EQ(desk.launches(kPlain), plain) << where << ": the app the list does not name was started";
      }
    }
  });
}

// The refusal of a name the list does not hold reads as it always did, for
// each way in: nothing but the allow-list's text (a journey's in the desktop
// context), before the desktop is taken.
TEST(AllowedApps, ANameTheListDoesNotHoldIsRefusedAsBefore) {
  Desk desk;
  async::testing::run_main([&]() -> asio::awaitable<void> {
    auto engines = desktop_engines({"q-calc"});
    auto client = server::client::new_client("https://127.0.0.1:9", {});
    if (!client) {
      ADD_FAILURE() << client.error().message;
      co_return;
    }
    auto state = explore::ExploreState::create(*client, "token", engines, 1, std::nullopt);
    const std::string refusal = std::string(kRefused) + " Q Calculator";
    EXPECT_EQ((co_await attempt(Way::journey, engines, state, "Q Calculator", 1)).message, "desktop: " + refusal);
    EXPECT_EQ((co_await attempt(Way::trial, engines, state, "Q Calculator", 2)).message, refusal);
    EXPECT_EQ((co_await attempt(Way::open, engines, state, "Q Calculator", 3)).message, refusal);
    EXPECT_EQ(desk.launches(kDotted) + desk.launches(kPlain), 0);
  });
}

}  // namespace
}  // namespace qn
