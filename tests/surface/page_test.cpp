// The page surface's answers that need no browser: the operations a page
// lacks, elements an app found, selectors of the desktop, and the liveness
// of a page whose connection is gone.
#include <gtest/gtest.h>

#include <functional>

#include "support/browser_test_support.hpp"
#include "support/co_assert.hpp"
#include "support/op_text.hpp"
#include "surface/page.hpp"

namespace qn::surface {
namespace {

using namespace std::chrono_literals;
using testing::op_text;
using testing::run_on_runtime;
using Clock = std::chrono::steady_clock;

// Named, not made in the co_await statements that pass them (g++ 12).
const SecretValues kNoSecrets;

desktop::Element app_element() {
  desktop::Element e;
  e.id = 3;
  e.role = "edit";
  e.visible = true;
  return e;
}

// A page that never had a browser connection: what the surface answers
// without asking the page.
TEST(PageSurface, RefusesWhatIsNotAPagesBeforeAskingThePage) {
  const LocatedElement on_app(app_element());
  const std::optional<LocatedElement> on_app_read(on_app);
  api::Selector::Desktop by_id;
  by_id.automationId = "x";
  const api::Selector desktop_selector{by_id};
  const api::Selector css{api::Selector::Css{"#a"}};
  const std::string another = "error: element of another target";
  const std::string desktop_text =
      "error: { automationId: \"x\" } is a desktop selector; browser journeys select by { role, name }, { text } or CSS";
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<std::string>(const Surface&)> run;
    std::string expected;
  };
  const Case cases[] = {
      {"click", [&](const Surface& s) -> boost::asio::awaitable<std::string> { co_return op_text(co_await s.click(on_app, 1)); },
       another},
      {"drag", [&](const Surface& s) -> boost::asio::awaitable<std::string> { co_return op_text(co_await s.drag(on_app, on_app)); },
       another},
      {"fill", [&](const Surface& s) -> boost::asio::awaitable<std::string> { co_return op_text(co_await s.fill(on_app, "x")); },
       another},
      {"clear", [&](const Surface& s) -> boost::asio::awaitable<std::string> { co_return op_text(co_await s.clear(on_app)); },
       another},
      {"read_text",
       [&](const Surface& s) -> boost::asio::awaitable<std::string> {
         co_return op_text(co_await s.read_text(on_app_read, kNoSecrets));
       },
       another},
      {"describe",
       [&](const Surface& s) -> boost::asio::awaitable<std::string> {
         co_return op_text(co_await s.describe(on_app, css, kNoSecrets));
       },
       another},
      {"wait_window",
       [&](const Surface& s) -> boost::asio::awaitable<std::string> {
         co_return op_text(co_await s.wait_window("Save", Clock::now() + 5s, 10ms));
       },
       "error: waitFor({ window }) is for desktop journeys"},
      {"find by a desktop selector",
       [&](const Surface& s) -> boost::asio::awaitable<std::string> { co_return op_text(co_await s.find(desktop_selector)); },
       desktop_text},
      {"locate by a desktop selector",
       [&](const Surface& s) -> boost::asio::awaitable<std::string> {
         co_return op_text(co_await s.locate(desktop_selector, WaitState::visible, Clock::now() + 5s));
       },
       desktop_text},
      {"press an unknown key",
       [&](const Surface& s) -> boost::asio::awaitable<std::string> { co_return op_text(co_await s.press("Hyper+x")); },
       "error: unknown key \"Hyper+x\""},
  };
  run_on_runtime([&]() -> boost::asio::awaitable<void> {
    PageSurface surface{page::Page{}};
    for (const auto& c : cases) EXPECT_EQ(co_await c.run(surface), c.expected) << c.name;
  });
}

TEST(PageSurface, APageWithoutAConnectionIsGoneAndTakesNoCapture) {
  run_on_runtime([&]() -> boost::asio::awaitable<void> {
    PageSurface surface{page::Page{}};
    EXPECT_TRUE(surface.gone());
    EXPECT_FALSE(surface.answers_captures());
    EXPECT_FALSE(surface.frozen());
    EXPECT_TRUE(surface.ends_with_browser());
    EXPECT_TRUE(surface.captures_at_once());
    // A capture that timed out on a page whose connection has ended asks the
    // browser nothing: it is not taken as frozen.
    EXPECT_TRUE(co_await surface.capture_timed_out(10ms));
    EXPECT_FALSE(surface.frozen());
  });
}

}  // namespace
}  // namespace qn::surface
