// The desktop app surface over the agent's worker client, with a scripted
// in-process worker: requests as written, answers of every shape, worker
// failures and a worker that exits or stays silent.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <atomic>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "support/browser_test_support.hpp"
#include "core/async/task.hpp"
#include "core/base64.hpp"
#include "surface/app.hpp"
#include "surface/internal.hpp"
#include "support/co_assert.hpp"
#include "support/manual_clock.hpp"
#include "support/op_text.hpp"
#include "support/surface_support.hpp"

namespace qn::surface {
namespace {

using namespace std::chrono_literals;
using desktop::Failure;
using desktop::Request;
using nlohmann::json;
using testing::FakeWorker;
using testing::op_text;
using testing::run_on_runtime;
using Clock = std::chrono::steady_clock;

// Named, not made in the co_await statements that pass them (g++ 12).
const SecretValues kNoSecrets;
// Passed to read_text it stands for no particular element, and the request then carries
// `"element":null`.
const std::optional<LocatedElement> kNoElement;

// Builds the exact line a request should have on the wire, so tests compare whole requests, id
// included. Ids count up per client: the open goes out as 2 and is the first entry in the worker's
// recorded requests, so the first operation on an opened app is 3 and the next 4. A change that
// sends an extra request shifts these ids and fails the comparisons.
std::string serialized(std::uint64_t id, desktop::Op op) {
  Request r;
  r.id = id;
  r.op = std::move(op);
  std::string out;
  r.serialize(out);
  return out;
}

// The fixed members show up literally in the JSON that ElementFieldsMakeTheDescription expects, so
// changing one here means changing it there. `value` left out and `value` set to "" are different
// inputs: the description treats the first as no value and the second as an empty one.
desktop::Element element(std::uint32_t id, bool visible, std::optional<std::string> value = std::nullopt) {
  desktop::Element e;
  e.id = id;
  e.role = "edit";
  e.name = "Amount";
  e.automation_id = "amount";
  e.class_name = "Edit";
  e.value = std::move(value);
  e.visible = visible;
  e.enabled = true;
  e.bounds = desktop::Rect{1, 2, 3, 4};
  e.window = "Pay";
  return e;
}

// Gives a window in the shape the worker reports it; tests send it through to_value() as the
// answer to an open or as an entry in a window list.
desktop::Window window(std::string title) {
  desktop::Window w;
  w.title = std::move(title);
  w.process_id = 7;
  w.process = "C:\\app.exe";
  return w;
}

api::Selector css(std::string text) { return api::Selector{api::Selector::Css{std::move(text)}}; }
// Either part may be nullopt, which leaves that member unset in the selector rather than matching
// an empty string.
api::Selector role_name(std::optional<std::string> role, std::optional<std::string> name) {
  return api::Selector{api::Selector::RoleName{std::move(role), std::move(name)}};
}
api::Selector automation_id(std::string id) {
  api::Selector::Desktop d;
  d.automationId = std::move(id);
  return api::Selector{d};
}

// Runs `body(surface, worker)` with an app opened on a worker whose answers
// (after hello and open) come from `handler`, for a run on `clock`.
template <class F>
void with_app(FakeWorker::Handler handler, F body, Duration run_timeout = Duration::from_secs(60),
              std::shared_ptr<qn::Clock> clock = system_clock()) {
  // The open is answered here, so the test's handler first sees the operation under test. Counters
  // kept in a handler therefore start at the first lookup, not at the open.
  FakeWorker worker([handler](const Request& r) -> FakeWorker::Reply {
    if (std::holds_alternative<desktop::op::Open>(r.op)) return FakeWorker::ok(r, window("Pay").to_value());
    return handler(r);
  });
  // The coroutine captures by reference, so the worker, the clock and `body` have to outlive it;
  // all of them are locals or parameters of with_app, which stays in this call while the coroutine
  // runs.
  run_on_runtime([&]() -> boost::asio::awaitable<void> {
    auto client = co_await worker.connect();
    // The ASSERT macros of GoogleTest leave with a plain `return`, which a coroutine can't
    // contain, so coroutine bodies use CO_ASSERT instead.
    CO_ASSERT(client.has_value());
    // The run's time limit starts before the open, so a short `run_timeout` has to cover the open
    // as well as the body.
    auto control = run::RunControl::create(run_timeout, clock);
    auto app = co_await surface::open_app(*client, control, "payments", "journey Pay");
    CO_ASSERT(app.has_value());
    // The reference points into `app`, which lives in this coroutine's frame; a body must not keep
    // it beyond its own end.
    Surface& surface = **app;
    co_await body(surface, worker);
  });
}

// ---- pure parts ----------------------------------------------------------------

TEST(DesktopFailure, MapsEveryKindOfWorkerError) {
  struct Case {
    desktop::DesktopError error;
    run::OpError expected;
  };
  // A failure the worker reports keeps its kind and its words: fail becomes failed, error stays
  // error. Trouble with the worker itself becomes an error with "desktop: " in front, so a reader
  // can tell it from an answer about the app.
  const Case cases[] = {
      {desktop::DesktopError::failed(Failure::fail("no such button")), run::OpError::failed("no such button")},
      {desktop::DesktopError::failed(Failure::error("not available")), run::OpError::error("not available")},
      {desktop::DesktopError::worker("the worker has stopped"), run::OpError::error("desktop: the worker has stopped")},
  };
  for (const auto& c : cases) EXPECT_EQ(surface::apps::desktop_failure(c.error), c.expected);
}

TEST(DesktopQuery, SelectorsBecomeQueriesWithOnlyTheirMembers) {
  auto q1 = surface::apps::to_query(role_name("button", std::nullopt));
  ASSERT_TRUE(q1);
  // The expected query starts out empty and gets one member, and the whole query is compared, so a
  // conversion that also filled in another member would fail.
  desktop::Query want1;
  want1.role = "button";
  EXPECT_EQ(*q1, want1);

  auto q2 = surface::apps::to_query(api::Selector{api::Selector::Text{"Total"}});
  ASSERT_TRUE(q2);
  desktop::Query want2;
  want2.text = "Total";
  EXPECT_EQ(*q2, want2);

  auto q3 = surface::apps::to_query(automation_id("amount"));
  ASSERT_TRUE(q3);
  desktop::Query want3;
  want3.automation_id = "amount";
  EXPECT_EQ(*q3, want3);

  // The members are set by position, each with a letter of its own, so two members swapped in the
  // conversion would show up as the wrong letter.
  api::Selector::Desktop all{"r", "n", "t", "a", "c", "o", "w"};
  auto q4 = surface::apps::to_query(api::Selector{all});
  ASSERT_TRUE(q4);
  EXPECT_EQ(q4->class_name, "c");
  EXPECT_EQ(q4->window, "w");
  EXPECT_EQ(q4->ocr, "o");
}

TEST(DesktopQuery, BrowserSelectorsAreRefused) {
  // These three kinds have no counterpart in a desktop query. Each is refused with the selector's
  // own description followed by the same advice, so the expected text is built from
  // describe_selector.
  const api::Selector browser_only[] = {css("#pay"), api::Selector{api::Selector::XPath{"//a"}},
                                        api::Selector{api::Selector::Pierce{"b"}}};
  for (const auto& s : browser_only) {
    auto q = surface::apps::to_query(s);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(),
              run::OpError::error(api::describe_selector(s) +
                                  " is a browser selector; desktop journeys select by { role, name }, { text }, "
                                  "{ automationId } or { ocr }"));
  }
}

TEST(DesktopDescribe, ElementFieldsMakeTheDescription) {
  // The class name comes out as `tag`, and `text` repeats the value when there is one. The id and
  // the bounds are left out. Keys appear in alphabetical order because nlohmann::json keeps object
  // keys sorted, so the expected string doesn't depend on the order of insertion.
  const auto with_value = surface::apps::describe_element(element(3, true, "12.50"), automation_id("amount"));
  EXPECT_EQ(with_value.dump(),
            R"({"automationId":"amount","enabled":true,"name":"Amount","role":"edit",)"
            R"("selector":{"automationId":"amount"},"tag":"Edit","text":"12.50","value":"12.50","visible":true,)"
            R"("window":"Pay"})");
  // An empty value still counts as a value: `text` is "" and doesn't fall back to the name
  // "Amount".
  const auto empty_value = surface::apps::describe_element(element(3, false, ""), role_name("edit", std::nullopt));
  EXPECT_EQ(empty_value["text"], "");
  EXPECT_EQ(empty_value["selector"], json({{"role", "edit"}}));
  // With no value at all `text` falls back to the name and `value` is written as null rather than
  // left out.
  const auto no_value = surface::apps::describe_element(element(3, false), role_name(std::nullopt, "Amount"));
  EXPECT_EQ(no_value["text"], "Amount");
  EXPECT_TRUE(no_value["value"].is_null());
  EXPECT_EQ(no_value["visible"], false);
}

// Members that aren't set don't appear in the result, not even as null: a selector with only a
// name gives `{"name":"Go"}`.
TEST(SurfaceSelectorValue, EachKindKeepsItsOwnMembers) {
  EXPECT_EQ(surface::selector_value(css("a.b")).dump(), R"({"css":"a.b"})");
  EXPECT_EQ(surface::selector_value(api::Selector{api::Selector::XPath{"//p"}}).dump(), R"({"xpath":"//p"})");
  EXPECT_EQ(surface::selector_value(api::Selector{api::Selector::Pierce{"x"}}).dump(), R"({"pierce":"x"})");
  EXPECT_EQ(surface::selector_value(api::Selector{api::Selector::Text{"Hi"}}).dump(), R"({"text":"Hi"})");
  EXPECT_EQ(surface::selector_value(role_name(std::nullopt, "Go")).dump(), R"({"name":"Go"})");
  api::Selector::Desktop d;
  // Set in the opposite order to the expected output, which is sorted by key: className comes
  // before window.
  d.window = "W";
  d.className = "C";
  EXPECT_EQ(surface::selector_value(api::Selector{d}).dump(), R"({"className":"C","window":"W"})");
}

TEST(SurfaceErrors, DesktopOnlyOperation) {
  EXPECT_EQ(surface::desktop_only_error("waitFor({ window })"),
            run::OpError::error("waitFor({ window }) is for desktop journeys"));
}

// A wanted title matches when it occurs anywhere in the window's title, ignoring case, so
// "notepad" finds "Untitled - Notepad" and an empty title matches any window.
TEST(DesktopWindows, TitlesMatchAndTheMissingWindowIsNamed) {
  EXPECT_TRUE(apps::title_matches("Untitled - Notepad", "notepad"));
  EXPECT_TRUE(apps::title_matches("ÜBERSICHT", "übersicht"));  // full Unicode case mapping
  EXPECT_TRUE(apps::title_matches("anything", ""));
  EXPECT_FALSE(apps::title_matches("Calculator", "notepad"));
  // With no windows open the list reads "none" without quotes, which keeps it apart from a window
  // that is really called none. Quotes inside a title are escaped, as the next check shows.
  EXPECT_EQ(apps::no_window_text("Save", {}), "no window titled \"Save\" appeared (open: none)");
  EXPECT_EQ(apps::no_window_text("Save", {"Main", "Say \"hi\""}),
            "no window titled \"Save\" appeared (open: \"Main\", \"Say \\\"hi\\\"\")");
}

// ---- opening -------------------------------------------------------------------

TEST(DesktopApp, OpenSendsNameAndContextAndNeedsAWindow) {
  struct Case {
    std::optional<json> answer;  // none: a worker failure of kind fail
    // Compared as a prefix of the outcome, because the text after "unexpected answer: " is the
    // detail of the decoding error and differs from case to case.
    std::string expected;
  };
  // The window's title need not resemble the app's name: "Something else" opens "payments". An
  // answer that isn't a window, such as null or a bare string, is an error, while the worker's own
  // refusal stays a failure with its words unchanged.
  const Case cases[] = {
      {window("Something else").to_value(), "ok"},
      {json(nullptr), "error: desktop: unexpected answer: "},
      {json("text"), "error: desktop: unexpected answer: "},
      {std::nullopt, "failed: no app called payments"},
  };
  for (const auto& c : cases) {
    // This test makes its own worker instead of using with_app, because with_app answers the open
    // itself and the open's answer is what varies here.
    FakeWorker worker([&](const Request& r) {
      if (!c.answer) return FakeWorker::fail(r, Failure::fail("no app called payments"));
      return FakeWorker::ok(r, *c.answer);
    });
    run_on_runtime([&]() -> boost::asio::awaitable<void> {
      auto client = co_await worker.connect();
      CO_ASSERT(client.has_value());
      auto control = run::RunControl::create(Duration::from_secs(10));
      auto app = co_await surface::open_app(*client, control, "payments", "exploration session");
      const std::string got = op_text(app);
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
      // The surface exists only when the open succeeded; it then holds the very run control it was
      // given, not a new one.
      if (app) {
        EXPECT_EQ((*app)->app_name(), "payments");
        EXPECT_EQ((*app)->run_control(), control);
      }
    });
    desktop::op::Open open("payments", std::string("exploration session"));
    // Comparing the whole list shows that each case sends one open and doesn't try again after a
    // bad answer or a failure.
    EXPECT_EQ(worker.requests(), std::vector<std::string>{serialized(2, desktop::Op(open))});
  }
}

// ---- title, settle, navigate, snapshot ---------------------------------------------

TEST(DesktopApp, TitleIsTheFirstWindowsOrEmpty) {
  struct Case {
    std::function<FakeWorker::Reply(const Request&)> windows;
    std::string title;
  };
  // The title is asked of the worker anew, so it is "Pay - 1" and not the "Pay" from the open. An
  // empty list, an answer of the wrong type and a failure all end in an empty title: title() never
  // turns these into an error for its caller.
  const Case cases[] = {
      {[](const Request& r) {
         return FakeWorker::ok(r, json::array({window("Pay - 1").to_value(), window("Other").to_value()}));
       },
       "Pay - 1"},
      {[](const Request& r) { return FakeWorker::ok(r, json::array()); }, ""},
      {[](const Request& r) { return FakeWorker::ok(r, json("nope")); }, ""},
      {[](const Request& r) { return FakeWorker::fail(r, Failure::error("no window")); }, ""},
  };
  for (const auto& c : cases) {
    with_app(c.windows, [&](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
      auto title = co_await surface.title();
      EXPECT_EQ(title.dump(), json({{"app", "payments"}, {"title", c.title}}).dump());
    });
  }
}

TEST(DesktopApp, SettlePausesAQuarterSecondAndNavigateIsRefused) {
  // Shared between the run and the test, so the test decides when the run's time moves and no real
  // quarter second is spent.
  auto clock = std::make_shared<testing::ManualClock>();
  with_app([](const Request& r) { return FakeWorker::ok(r, nullptr); },
           [clock](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
             // The pause is a quarter second of the run's clock.
             auto settling = async::spawn(co_await boost::asio::this_coro::executor, surface.settle());
             // Collects each advance drive_until makes while the pause is pending.
             std::vector<std::chrono::nanoseconds> steps;
             CO_ASSERT(co_await testing::drive_until(*clock, [&] { return settling.done(); }, &steps));
             // A single step of 250 ms means one pause of that length; two pauses of 125 ms would
             // add up to the same time but give two entries.
             EXPECT_EQ(steps, std::vector<std::chrono::nanoseconds>{250ms});
             auto settled = co_await settling.join();
             EXPECT_TRUE(settled);

             auto nav = co_await surface.navigate("https://example.test/");
             EXPECT_EQ(op_text(nav), "error: app.navigate is for browser journeys");
             EXPECT_EQ(worker.requests().size(), 1u);  // only the open
           },
           Duration::from_secs(60), clock);
}

TEST(DesktopApp, SnapshotIsTheWorkersTreeUnchanged) {
  // The tree has a member of its own, `extra`, and a `checked` that is the string "false" rather
  // than a boolean. Both must come back as they are, so the snapshot can't be passed through a
  // typed structure that drops or converts members.
  const json tree = json::parse(R"({"role":"window","name":"Pay","children":[{"role":"edit","checked":"false"}],
                                    "extra":[1,2]})");
  with_app([&](const Request& r) { return FakeWorker::ok(r, tree); },
           [&](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
             auto snap = co_await surface.snapshot();
             CO_ASSERT(snap.has_value());
             EXPECT_EQ(*snap, tree);
             EXPECT_EQ(worker.requests().back(), serialized(3, desktop::Op(desktop::op::Snapshot{})));
           });
}

TEST(DesktopApp, EveryOperationOfAnExitedWorkerIsAnError) {
  const std::string stopped = "error: desktop: the worker has stopped";
  // The open still succeeds, since with_app answers it; the worker exits on the first snapshot.
  // That call meets the exit while waiting for its answer and the later ones find the worker
  // already stopped, yet all give the same text.
  with_app([](const Request&) { return FakeWorker::exit(); },
           [&](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
             EXPECT_EQ(op_text(co_await surface.snapshot()), stopped);
             EXPECT_EQ(op_text(co_await surface.snapshot()), stopped);
             const api::Selector button = role_name("button", std::nullopt);
             EXPECT_EQ(op_text(co_await surface.find(button)), stopped);
             EXPECT_EQ(op_text(co_await surface.read_text(kNoElement, kNoSecrets)), stopped);
             EXPECT_EQ(op_text(co_await surface.screenshot(std::nullopt)), stopped);
             // Close returns at once without an error.
             const auto start = Clock::now();
             co_await surface.close();
             EXPECT_LT(Clock::now() - start, 1s);
           });
}

// ---- find, read_text, locate -----------------------------------------------------------

TEST(DesktopApp, FindAnswersTheElementNothingOrAnError) {
  struct Case {
    FakeWorker::Handler answer;
    std::string expected;
    // Tells the two kinds of "ok" apart: an element was found, or the lookup worked and nothing
    // matched.
    bool found;
  };
  // A null answer means nothing matched and isn't an error. An empty object is neither null nor a
  // full element, so it is refused as unexpected rather than taken for nothing found.
  const Case cases[] = {
      {[](const Request& r) { return FakeWorker::ok(r, element(9, true).to_value()); }, "ok", true},
      {[](const Request& r) { return FakeWorker::ok(r, nullptr); }, "ok", false},
      {[](const Request& r) { return FakeWorker::ok(r, json::object()); }, "error: desktop: unexpected answer: ",
       false},
      {[](const Request& r) { return FakeWorker::fail(r, Failure::fail("the window is gone")); },
       "failed: the window is gone", false},
  };
  for (const auto& c : cases) {
    with_app(c.answer, [&](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
      const api::Selector amount = automation_id("amount");
      auto found = co_await surface.find(amount);
      const std::string got = op_text(found);
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
      if (found) {
        EXPECT_EQ(found->has_value(), c.found);
        if (*found) {
          // The whole element is compared, not just its id, so each member has to survive the trip
          // through JSON and back.
          EXPECT_EQ(*detail::ElementAccess::app(**found), element(9, true));
        }
      }
      desktop::Query q;
      q.automation_id = "amount";
      // The request is the same in all cases, since it depends on the selector and not on the
      // answer.
      EXPECT_EQ(worker.requests().back(), serialized(3, desktop::Op(desktop::op::Find(q))));
    });
  }
}

TEST(DesktopApp, BrowserSelectorIsRefusedBeforeAnyRequest) {
  with_app([](const Request& r) { return FakeWorker::ok(r, nullptr); },
           [](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
             const auto start = Clock::now();
             const api::Selector pay = css("#pay");
             // The deadline is five seconds away, so finishing within one second shows that the
             // refusal isn't treated as "not there yet" and polled again.
             auto located = co_await surface.locate(pay, WaitState::visible, Clock::now() + 5s);
             EXPECT_LT(Clock::now() - start, 1s);
             EXPECT_EQ(op_text(located),
                       "error: { css: \"#pay\" } is a browser selector; desktop journeys select by { role, name }, "
                       "{ text }, { automationId } or { ocr }");
             EXPECT_EQ(worker.requests().size(), 1u);
           });
}

TEST(DesktopApp, ReadTextSendsTheElementOrNull) {
  with_app(
      [](const Request& r) {
        // std::get throws if the operation is anything but a ReadText, so this handler also pins
        // down which operation read_text sends.
        const auto& read = std::get<desktop::op::ReadText>(r.op);
        if (read.element) return FakeWorker::ok(r, json("12.50"));
        return FakeWorker::ok(r, json(""));
      },
      [](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
        auto whole = co_await surface.read_text(kNoElement, kNoSecrets);
        CO_ASSERT(whole.has_value());
        EXPECT_EQ(*whole, "");
        EXPECT_NE(worker.requests().back().find("\"element\":null"), std::string::npos) << worker.requests().back();
        // Only the id travels to the worker, which is why the expected request below sets nothing
        // but `element`.
        const std::optional<LocatedElement> four(LocatedElement(element(4, true)));
        auto one = co_await surface.read_text(four, kNoSecrets);
        CO_ASSERT(one.has_value());
        EXPECT_EQ(*one, "12.50");
        desktop::op::ReadText want;
        want.element = 4;
        // The first 4 is the request's id, after the open (2) and the read without an element (3);
        // it equals the element's id by coincidence.
        EXPECT_EQ(worker.requests().back(), serialized(4, desktop::Op(want)));
      });
  // Text that is empty comes as "", as above. A null is no string and gives an error instead of
  // being read as empty text.
  with_app([](const Request& r) { return FakeWorker::ok(r, nullptr); },
           [](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
             auto text = co_await surface.read_text(kNoElement, kNoSecrets);
             EXPECT_EQ(op_text(text), "error: desktop: unexpected answer: invalid type: null, expected a string");
           });
}

TEST(DesktopApp, LocateWaitsForTheStateAndNamesAttachedPresent) {
  // The element turns visible at the third lookup.
  auto lookups = std::make_shared<std::atomic<int>>(0);
  with_app(
      [lookups](const Request& r) {
        // The count doubles as the element's id, so the test can tell which lookup the returned
        // element came from.
        const int n = ++*lookups;
        if (n < 3) return FakeWorker::ok(r, element(n, false).to_value());
        return FakeWorker::ok(r, element(n, true).to_value());
      },
      [lookups](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
        surface::Timings fast;
        // Shortens the wait between lookups, so the three lookups take tens of milliseconds and
        // stay far from the five-second deadline.
        fast.app_poll = 20ms;
        const api::Selector amount = automation_id("amount");
        auto located = co_await surface.locate(amount, WaitState::visible,
                                                Clock::now() + 5s, fast);
        // The outer check is that the wait succeeded, the inner one that it has an element to
        // give; a wait for hidden succeeds without one, as shown further down.
        CO_ASSERT(located.has_value() && located->has_value());
        // Id 3 means the element comes from the lookup that met the condition, not from the first
        // one that found it while it was still invisible.
        EXPECT_EQ(detail::ElementAccess::app(**located)->id, 3u);
        EXPECT_EQ(lookups->load(), 3);
      });

  // Nothing ever matches: attached times out, named "present"; hidden holds at once.
  with_app([](const Request& r) { return FakeWorker::ok(r, nullptr); },
           [](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
             surface::Timings fast;
             fast.app_poll = 20ms;
             const api::Selector amount = automation_id("amount");
             auto attached = co_await surface.locate(amount, WaitState::attached,
                                                      Clock::now() + 200ms, fast);
             const std::string got = op_text(attached);
             // Only the start is compared: the time in the message is what really passed, a little
             // over 0.2 seconds, and its later digits vary from run to run.
             EXPECT_EQ(got.rfind("failed: { automationId: \"amount\" } did not become present within 0.", 0), 0u)
                 << got;
             // How many lookups the timed-out wait made depends on timing, so the next check
             // counts from here instead of from a fixed number.
             const auto before = worker.requests().size();
             // The deadline lies a second in the past, yet the wait succeeds, because one lookup
             // is made before the deadline can end the wait. With nothing matching, hidden holds
             // on that first lookup.
             auto hidden = co_await surface.locate(amount, WaitState::hidden,
                                                    Clock::now() - 1s, fast);
             CO_ASSERT(hidden.has_value());
             EXPECT_FALSE(hidden->has_value());
             EXPECT_EQ(worker.requests().size(), before + 1);
           });
}

// A wait whose deadline is the run's own, passing while a lookup is under
// way, ends the run with its time-out rather than with a failure of the wait.
TEST(DesktopApp, ALocateThatRunsIntoTheRunsDeadlineTimesTheRunOut) {
  with_app(
      [](const Request& r) {
        // Longer than the run's 300 ms, so the deadline passes while this lookup is still being
        // answered and not between two lookups.
        std::this_thread::sleep_for(400ms);  // a slow lookup
        return FakeWorker::ok(r, nullptr);
      },
      [](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
        // The wait and the run share the same instant, so both limits are reached together; the
        // run's has to win.
        const auto deadline = surface.run_control()->deadline();
        auto located = co_await surface.locate(automation_id("x"), WaitState::visible, deadline);
        // The operation itself says only "aborted". The reason is kept in the run control, where
        // the time-out is looked up next.
        EXPECT_EQ(op_text(located), "aborted");
        const auto failure = surface.run_control()->failure();
        CO_ASSERT(failure.has_value());
        EXPECT_NE(failure->message.find("timeout"), std::string::npos) << failure->message;
      },
      Duration::from_millis(300));
}

TEST(DesktopApp, LocateEndsAtOnceOnALookupErrorOrTheRunsEnd) {
  auto lookups = std::make_shared<std::atomic<int>>(0);
  with_app(
      [lookups](const Request& r) {
        // The first two lookups find nothing and are repeated; the third fails. A fourth would
        // again answer null, so a wait that carried on after the error would run to its ten-second
        // deadline.
        if (++*lookups == 3) return FakeWorker::fail(r, Failure::error("automation crashed"));
        return FakeWorker::ok(r, nullptr);
      },
      [lookups](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
        surface::Timings fast;
        fast.app_poll = 20ms;
        const api::Selector x = automation_id("x");
        auto located = co_await surface.locate(x, WaitState::visible,
                                                Clock::now() + 10s, fast);
        EXPECT_EQ(op_text(located), "error: automation crashed");
        // Exactly three lookups: the error ended the wait and wasn't retried.
        EXPECT_EQ(lookups->load(), 3);
        // A run that has ended stops the wait before any lookup.
        surface.run_control()->set_failure(
            run::RunFailure{"stopped elsewhere", std::nullopt, false, run::RunResult::failed});
        // Waiting for hidden is the telling choice here, since the handler answers null and a
        // single lookup would make it succeed. "aborted" with the count still at 3 shows that the
        // run's state is checked first.
        auto after = co_await surface.locate(x, WaitState::hidden, Clock::now() + 10s, fast);
        EXPECT_EQ(op_text(after), "aborted");
        EXPECT_EQ(lookups->load(), 3);
      });
}

TEST(DesktopApp, DescribeRefusesAPageElement) {
  with_app([](const Request& r) { return FakeWorker::ok(r, nullptr); },
           [](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
             // An element found in a browser page, which has an object id instead of a worker's
             // element id and so means nothing to an app.
             const LocatedElement page_element(page::PageElement{"obj-1", true});
             const api::Selector a = css("a");
             auto d = co_await surface.describe(page_element, a, kNoSecrets);
             EXPECT_EQ(op_text(d), "error: element of another target");
             const LocatedElement app_element(element(5, true, "v"));
             const api::Selector amount = automation_id("amount");
             auto ok = co_await surface.describe(app_element, amount, kNoSecrets);
             CO_ASSERT(ok.has_value());
             // The result must equal what describe_element makes of the same element and selector,
             // so its exact shape is tested once, in ElementFieldsMakeTheDescription.
             EXPECT_EQ(*ok, surface::apps::describe_element(element(5, true, "v"), automation_id("amount")));
           });
}

// ---- actions ------------------------------------------------------------------------

// Each action on an app is one request with the element's id; an element a
// page found is refused before any request.
TEST(DesktopApp, ActionsSendOneRequestEachAndRefuseAPageElement) {
  // The ids 4 and 7 differ so that a drag with its ends swapped would send a different request.
  const LocatedElement amount(element(4, true));
  const LocatedElement go(element(7, true));
  const LocatedElement on_page(page::PageElement{"obj-1", true});
  const std::optional<LocatedElement> on_page_read(on_page);
  struct Case {
    const char* name;
    // One signature for every row of the table; the lambdas borrow the elements declared above,
    // which live until the test ends.
    std::function<OpTask<void>(const Surface&)> act;
    std::optional<desktop::Op> sent;  // none: Error "element of another target" and no request
  };
  desktop::op::Click click_twice;
  click_twice.element = 4;
  click_twice.count = 2;
  desktop::op::ClickAt at;
  at.x = 10.5;
  at.y = 20;
  desktop::op::Drag drag;
  drag.from = 4;
  drag.to = 7;
  desktop::op::Clear clear;
  clear.element = 4;
  // The drag onto a page element matters because its first element is fine: both ends have to be
  // checked before anything is sent. Reading is listed among the actions since it takes an element
  // too and must refuse it the same way.
  const Case cases[] = {
      {"click", [&](const Surface& s) { return s.click(amount, 2); }, desktop::Op(click_twice)},
      {"click_at", [&](const Surface& s) { return s.click_at(10.5, 20); }, desktop::Op(at)},
      {"drag", [&](const Surface& s) { return s.drag(amount, go); }, desktop::Op(drag)},
      {"fill", [&](const Surface& s) { return s.fill(amount, "12.50"); }, desktop::Op(desktop::op::Fill(4, "12.50"))},
      {"clear", [&](const Surface& s) { return s.clear(amount); }, desktop::Op(clear)},
      {"press", [&](const Surface& s) { return s.press("Control+s"); }, desktop::Op(desktop::op::Press("Control+s"))},
      {"type_text", [&](const Surface& s) { return s.type_text("abc"); }, desktop::Op(desktop::op::Type("abc"))},
      {"click a page element", [&](const Surface& s) { return s.click(on_page, 1); }, std::nullopt},
      {"drag to a page element", [&](const Surface& s) { return s.drag(amount, on_page); }, std::nullopt},
      {"fill a page element", [&](const Surface& s) { return s.fill(on_page, "x"); }, std::nullopt},
      {"clear a page element", [&](const Surface& s) { return s.clear(on_page); }, std::nullopt},
      {"read a page element",
       [&](const Surface& s) -> OpTask<void> {
         // read_text gives a string, while the table wants an operation without a result, so the
         // text is dropped and only success or the error is passed on.
         auto text = co_await s.read_text(on_page_read, kNoSecrets);
         if (!text) co_return text.error();
         co_return Result<void, run::OpError>();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case opens an app of its own, so the request ids start afresh and the action is number
    // 3 every time. The worker answers with a string, which an action accepts without handing it
    // to the caller.
    with_app([](const Request& r) { return FakeWorker::ok(r, "invoke"); },
             [&](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
               auto done = co_await c.act(surface);
               if (c.sent) {
                 EXPECT_EQ(op_text(done), "ok") << c.name;
                 EXPECT_EQ(worker.requests().back(), serialized(3, *c.sent)) << c.name;
               } else {
                 EXPECT_EQ(op_text(done), "error: element of another target") << c.name;
                 EXPECT_EQ(worker.requests().size(), 1u) << c.name;  // only the open
               }
             });
  }
}

// What an app answers of the page's operations, its liveness and its end.
TEST(DesktopApp, PageOperationsAreRefusedAndTheEndIsTheWorkers) {
  with_app([](const Request& r) { return FakeWorker::ok(r, nullptr); },
           [](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
             // Refused at once although the deadline is five seconds away, and the text points to
             // the wait that desktop journeys have instead.
             auto url = co_await surface.wait_url("x", Clock::now() + 5s, 10ms);
             EXPECT_EQ(op_text(url),
                       "error: waitFor({ url }) is for browser journeys; desktop journeys wait for a window with "
                       "waitFor({ window })");
             EXPECT_FALSE(surface.gone());
             EXPECT_TRUE(surface.answers_captures());
             EXPECT_FALSE(surface.frozen());
             EXPECT_FALSE(surface.ends_with_browser());
             EXPECT_FALSE(surface.captures_at_once());
             // True comes back without asking the worker, as the request count below confirms.
             EXPECT_TRUE(co_await surface.capture_timed_out(10ms));
             co_await surface.unload();
             EXPECT_EQ(worker.requests().size(), 1u);  // only the open
             co_await surface.close();
             // Id 3 directly after the open shows once more that nothing before the close, unload
             // included, reached the worker.
             EXPECT_EQ(worker.requests().back(), serialized(3, desktop::Op(desktop::op::Close{})));
           });
  // A worker that has ended leaves its app gone.
  with_app([](const Request&) { return FakeWorker::exit(); },
           [](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
             (void)co_await surface.snapshot();
             // The snapshot before this is needed: it is the request that makes the worker exit,
             // and until then the app isn't gone, as the first half shows.
             EXPECT_TRUE(surface.gone());
           });
}

TEST(DesktopApp, WaitForAWindowLooksUntilItsTitleAppears) {
  auto looks = std::make_shared<std::atomic<int>>(0);
  with_app(
      [looks](const Request& r) {
        json list = json::array({window("Pay").to_value()});
        // The second window is there from the third look on. The escaped bytes are an en dash in
        // UTF-8, which has to pass through JSON and into the messages intact.
        if (++*looks >= 3) list.push_back(window("RECEIPT \xE2\x80\x93 Done").to_value());
        return FakeWorker::ok(r, list);
      },
      [looks](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
        auto title = co_await surface.wait_window("receipt", Clock::now() + 5s, 10ms);
        CO_ASSERT(title.has_value());
        // The wait was for "receipt" in lower case, but it returns the window's full title as the
        // worker sent it.
        EXPECT_EQ(*title, "RECEIPT \xE2\x80\x93 Done");
        EXPECT_EQ(looks->load(), 3);
        // The count is already past 3, so every further look lists both windows, and the failure
        // names both in the worker's order.
        auto never = co_await surface.wait_window("Save", Clock::now() + 50ms, 10ms);
        EXPECT_EQ(op_text(never), "failed: no window titled \"Save\" appeared (open: \"Pay\", \"RECEIPT \xE2\x80\x93 Done\")");
      });
}

// ---- screenshots -------------------------------------------------------------------

TEST(DesktopApp, ScreenshotsAreCheckedAgainstTheRequest) {
  // A PNG signature with plain text after it. It isn't a complete image, so a successful
  // screenshot shows that the picture itself isn't decoded.
  const std::string png_bytes = "\x89PNG\r\n\x1a\nfake";
  struct Case {
    std::optional<std::uint32_t> quality;
    std::string media_type;
    std::string data;
    std::string expected;  // "ok" or the start of the outcome
    // What `jpeg_quality` should be in the request, which isn't always the quality passed in.
    std::string sent_quality;
  };
  // No quality asks for a PNG and sends null; a quality asks for a JPEG. A quality above 100 is
  // brought down, so 250 is sent as 100. An answer of the other media type, one with no data and
  // one whose data isn't base64 are each errors, even though the worker reported success.
  const Case cases[] = {
      {std::nullopt, "image/png", base64_encode(png_bytes), "ok", "null"},
      {60, "image/jpeg", base64_encode("jpeg"), "ok", "60"},
      {250, "image/jpeg", base64_encode("jpeg"), "ok", "100"},
      {std::nullopt, "image/jpeg", base64_encode("jpeg"), "error: screenshot: asked for image/png, the worker sent image/jpeg",
       "null"},
      {std::nullopt, "image/png", "", "error: screenshot: the worker sent no image data", "null"},
      {std::nullopt, "image/png", "!!!!", "error: screenshot: ", "null"},
  };
  for (const auto& c : cases) {
    with_app(
        [&](const Request& r) {
          desktop::Image image;
          image.data = c.data;
          image.media_type = c.media_type;
          image.width = 1;  // dimensions that disagree with the data change nothing
          image.height = 99999;
          return FakeWorker::ok(r, image.to_value());
        },
        [&](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
          auto shot = co_await surface.screenshot(c.quality);
          const std::string got = op_text(shot);
          EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
          if (shot) {
            auto decoded = base64_decode(c.data);
            // The caller gets the decoded bytes, not the base64 text the worker sent.
            EXPECT_EQ(std::string(shot->begin(), shot->end()), *decoded);
          }
          const std::string line = worker.requests().back();
          // Checked in the error cases too, because the request goes out before the answer can be
          // judged.
          EXPECT_NE(line.find("\"jpeg_quality\":" + c.sent_quality), std::string::npos) << line;
        });
  }
  // An array isn't an image object at all, so it fails while being decoded, before the checks on
  // media type and data.
  with_app([](const Request& r) { return FakeWorker::ok(r, json::array()); },
           [](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
             auto shot = co_await surface.screenshot(std::nullopt);
             EXPECT_EQ(op_text(shot).rfind("error: desktop: unexpected answer: ", 0), 0u) << op_text(shot);
           });
}

// ---- close ------------------------------------------------------------------------------

TEST(DesktopApp, CloseIsBoundedAndSendsClose) {
  with_app([](const Request&) { return FakeWorker::silent(); },
           [](Surface& surface, FakeWorker& worker) -> boost::asio::awaitable<void> {
             surface::Timings short_limit;
             // Replaces the usual limit to keep the test short; the worker never answers, so this
             // limit alone ends the close.
             short_limit.close_limit = 300ms;
             const auto start = Clock::now();
             co_await surface.close(short_limit);
             const auto took = Clock::now() - start;
             // The lower bound shows that close really waits for the worker's answer, and the
             // upper one that it gives up. The upper bound is ten times the limit to leave room
             // for a slow machine.
             EXPECT_GE(took, 300ms);
             EXPECT_LT(took, 3s);
             EXPECT_EQ(worker.requests().back(), serialized(3, desktop::Op(desktop::op::Close{})));
           });
  // When the worker does answer, close returns on that answer and doesn't sit out the limit.
  with_app([](const Request& r) { return FakeWorker::ok(r, nullptr); },
           [](Surface& surface, FakeWorker&) -> boost::asio::awaitable<void> {
             const auto start = Clock::now();
             co_await surface.close();
             EXPECT_LT(Clock::now() - start, 1s);
           });
}

}  // namespace
}  // namespace qn::surface
