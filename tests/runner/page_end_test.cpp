// The end of a run on a page that its refused requests hold frozen, against a
// stand-in for Chromium's end of the DevTools pipes: once the script is
// over the page is stopped (its scripts no longer run) and thawed, before
// its evidence is taken and its close, not thawed to go on asking.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "page/page.hpp"
#include "run/control.hpp"
#include "runner/runner.hpp"
#include "runner/test_support.hpp"
#include "script/check.hpp"
#include "support/co_assert.hpp"
#include "support/fake_devtools.hpp"
#include "surface/page.hpp"

#include <boost/asio/this_coro.hpp>

namespace qn {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
using testing::FakeDevTools;

// The failing step's screenshot is held by the browser while the page is
// frozen: a page not stopped when its script ended would stay frozen, or be
// thawed to go on asking, while its evidence is taken. Its refusals are
// failed at a pace slower than the test (a burst, then one an hour), so the
// page is still frozen when its script ends, however busy the machine.
TEST(RunnerPageEnd, AFailedRunStopsItsFrozenPageBeforeItsEvidence) {
  FakeDevTools fake;
  struct Held {
    std::mutex mu;
    std::optional<json> screenshot;  // the command, unanswered
  };
  auto held = std::make_shared<Held>();
  fake.hook([held](const json& command) -> std::optional<FakeDevTools::Answer> {
    if (command["method"] != "Page.captureScreenshot") return std::nullopt;
    std::lock_guard lock(held->mu);
    if (!held->screenshot) held->screenshot = command;
    return FakeDevTools::Answer::never();
  });
  fake.answer("Accessibility.getFullAXTree", FakeDevTools::Answer::with(json{{"nodes", json::array()}}));
  constexpr std::size_t kRefused = 20;
  testing::with_connection(fake, [&](std::shared_ptr<browser::CdpConnection> conn) -> asio::awaitable<void> {
    auto control = run::RunControl::create(Duration::from_secs(30));
    page::Timings timings;
    timings.refusal_burst = 3;
    timings.refusal_spacing = std::chrono::hours(1);
    timings.refusal_spacing_busy = std::chrono::hours(1);
    const std::vector<std::string> hosts{"example.com"};
    auto opened = co_await page::open_on(conn, spec::kDefaultViewport, hosts, control, timings);
    CO_ASSERT_TRUE(opened.has_value());
    surface::PageSurface surface(std::move(*opened));
    // The page asks for more than it is let through: frozen.
    for (std::size_t i = 0; i < kRefused; ++i) {
      fake.refused_image(i);
    }
    std::function<bool()> frozen = [&] {
      const auto states = fake.page_states();
      return control->blocked_hosts().size() == kRefused && !states.empty() && states.back() == "frozen";
    };
    CO_ASSERT_TRUE(co_await testing::eventually_async(std::move(frozen), 10s));

    run::JourneyPlan plan;
    plan.name = "flood";
    plan.script = "app.step(\"s\");\napp.assert(false, \"no\");\n";
    plan.target.target = spec::Browser{"https://example.com/", {}, std::nullopt};
    plan.timeout = Duration::from_secs(30);
    plan.evidence = true;
    const run::RunOptions options;
    runner::StepLoopOptions loop;
    loop.started = std::chrono::steady_clock::now();
    loop.declared_steps = script::check::declared_steps(plan.script);
    loop.unload_page = true;
    auto ex = co_await asio::this_coro::executor;
    auto running = async::spawn(ex, runner::run_steps(run::RunReport::error_from_str(plan, ""), surface, control, plan,
                                                      options, std::move(loop)));

    // The screenshot is asked for, and the page's state is told meanwhile.
    std::function<bool()> asked = [&] {
      std::lock_guard lock(held->mu);
      return held->screenshot.has_value();
    };
    EXPECT_TRUE(co_await testing::eventually_async(std::move(asked), 30s));
    std::function<bool()> thawed = [&] {
      const auto states = fake.page_states();
      return states.size() >= 2 && states.back() == "active";
    };
    EXPECT_TRUE(co_await testing::eventually_async(std::move(thawed), 30s));
    std::optional<json> command;
    {
      std::lock_guard lock(held->mu);
      command = held->screenshot;
    }
    CO_ASSERT_TRUE(command.has_value());
    // The page was stopped while its evidence waited.
    EXPECT_EQ(fake.commands("Emulation.setScriptExecutionDisabled").size(), 1u);
    // A PNG's signature, as the browser answers in base64.
    fake.peer()->send_text(
        json{{"id", (*command)["id"]}, {"sessionId", "S1"}, {"result", {{"data", "iVBORw0KGgo="}}}}.dump());
    const run::RunReport report = co_await running.join();
    co_await surface.close();

    EXPECT_EQ(steps_text(report), "s=failed(no)@2 ");
    // Stopped before it was thawed.
    EXPECT_EQ(fake.page_states(3), (std::vector<std::string>{"frozen", "stopped", "active"}));
  });
}

}  // namespace
}  // namespace qn
