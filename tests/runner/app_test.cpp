// Desktop journeys through runner::run, on a scripted in-process desktop
// worker with a small model of one app: a text field, a button and a
// receipt window the button opens.
#include <gtest/gtest.h>

#include "support/browser_test_support.hpp"
#include "support/co_assert.hpp"
#include "core/base64.hpp"
#include "run/control.hpp"
#include "runner/test_support.hpp"
#include "runner/runner.hpp"
#include "support/surface_support.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

namespace qn {
namespace {

using namespace std::chrono_literals;
using desktop::Request;
using nlohmann::json;
using testing::FakeWorker;
using testing::run_on_runtime;

// The literal is split after \x02 because the hex escape would otherwise take in the digits that
// follow. The value needs escaping in JSON, so it shows up wherever a secret is masked or passed
// on in the wrong form.
const std::string kCard = "4111\"1111\\1111\x02" "1111\xE2\x82\xAC";  // quote, backslash, control, euro sign

// The app the worker drives; touched only by the worker's thread and, after
// the run, by the test.
struct Model {
  // Held for the whole of handle(). The tests set and read the members without it, before and
  // after run_app().
  std::mutex mu;
  // What the last fill stored. Reading the field and the snapshot give it back, which is how the
  // secret gets into the output and the evidence.
  std::string amount;
  // Set by a click on the button and not reset, so from then on the list of windows has the
  // receipt in it.
  bool receipt = false;
  // When false, the open request gets no reply at all, which is not the same as a failure reply.
  bool answer_open = true;
  bool answer_close = true;
  std::vector<std::string> keys;
  std::vector<std::string> typed;
  // The x, the y and the click count, the last as a double so that all three fit one array.
  std::vector<std::array<double, 3>> clicks_at;

  // Builds the JSON of one control. The class name reaches the script as "tag" and appears in
  // error texts, such as "matched a button (Button)".
  static json element(std::uint32_t id, const std::string& role, const std::string& name, const std::string& aid) {
    desktop::Element e;
    e.id = id;
    e.role = role;
    e.name = name;
    e.automation_id = aid;
    e.class_name = role == "button" ? "Button" : "Edit";
    e.visible = true;
    e.enabled = true;
    e.window = "Pay";
    return e.to_value();
  }

  // Answers one request by the kind of operation it holds; the first branch that matches returns.
  // The ids given out by Find, 1 for the field and 2 for the button, are what later requests name
  // their element by. An operation without a branch gets the "unsupported" failure at the end.
  FakeWorker::Reply handle(const Request& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (const auto* open = std::get_if<desktop::op::Open>(&r.op)) {
      if (!answer_open) return FakeWorker::silent();
      desktop::Window w;
      w.title = open->app;
      return FakeWorker::ok(r, w.to_value());
    }
    if (std::holds_alternative<desktop::op::Close>(r.op))
      return answer_close ? FakeWorker::ok(r, nullptr) : FakeWorker::silent();
    if (const auto* find = std::get_if<desktop::op::Find>(&r.op)) {
      // A query without an automation id becomes an empty one and ends at the null answer below,
      // which means that nothing matched.
      const auto aid = find->query.automation_id.value_or("");
      if (aid == "amount") return FakeWorker::ok(r, element(1, "edit", "Amount", "amount"));
      if (aid == "go") return FakeWorker::ok(r, element(2, "button", "Go", "go"));
      return FakeWorker::ok(r, nullptr);
    }
    if (const auto* fill = std::get_if<desktop::op::Fill>(&r.op)) {
      // Filling the button is refused here; the runner puts this text into its longer message
      // about the matched control.
      if (fill->element != 1) return FakeWorker::fail(r, desktop::Failure{desktop::Failure::Kind::error, "not a text field"});
      amount = fill->value;
      return FakeWorker::ok(r, "value");
    }
    if (const auto* click = std::get_if<desktop::op::Click>(&r.op)) {
      // Any click is answered as done, but just the one on the button opens the receipt.
      if (click->element == 2) receipt = true;
      return FakeWorker::ok(r, "invoke");
    }
    if (const auto* at = std::get_if<desktop::op::ClickAt>(&r.op)) {
      clicks_at.push_back({at->x, at->y, static_cast<double>(at->count)});
      return FakeWorker::ok(r, "mouse");
    }
    if (std::holds_alternative<desktop::op::Windows>(r.op)) {
      json list = json::array();
      desktop::Window pay;
      pay.title = "Pay";
      list.push_back(pay.to_value());
      if (receipt) {
        desktop::Window done;
        // The upper-case title with more text after it lets the script's "receipt" show that a
        // window is found by part of its title, whatever the case.
        done.title = "RECEIPT \xE2\x80\x93 Done";
        list.push_back(done.to_value());
      }
      return FakeWorker::ok(r, list);
    }
    if (const auto* read = std::get_if<desktop::op::ReadText>(&r.op)) {
      // Element 1 is the text field. A read without an element gets the text of the whole window.
      return FakeWorker::ok(r, read->element == 1u ? json("amount " + amount) : json("Pay window"));
    }
    if (const auto* press = std::get_if<desktop::op::Press>(&r.op)) {
      keys.push_back(press->key);
      return FakeWorker::ok(r, "keyboard");
    }
    if (const auto* type = std::get_if<desktop::op::Type>(&r.op)) {
      typed.push_back(type->text);
      return FakeWorker::ok(r, "keyboard");
    }
    // A window with the field as its one child. The field carries the amount, so a snapshot taken
    // after a fill holds the secret.
    if (std::holds_alternative<desktop::op::Snapshot>(r.op)) {
      desktop::Node field;
      field.role = "edit";
      field.name = "Amount";
      field.value = amount;
      desktop::Node root;
      root.role = "window";
      root.name = "Pay";
      root.children.push_back(field);
      return FakeWorker::ok(r, root.to_value());
    }
    if (std::holds_alternative<desktop::op::Screenshot>(r.op)) {
      desktop::Image image;
      image.media_type = "image/png";
      // Not a real image: the tests look at the media type and do not decode the data.
      image.data = base64_encode(std::string_view("\x89PNG fake"));
      image.width = 1;
      image.height = 1;
      return FakeWorker::ok(r, image.to_value());
    }
    return FakeWorker::fail(r, desktop::Failure{desktop::Failure::Kind::error, "unsupported"});
  }
};

// The plan the tests share: 30 seconds, evidence on and one secret, card. The target's name,
// payments, comes back in the messages about opening and in the evidence document.
run::JourneyPlan app_plan(std::string script) {
  run::JourneyPlan plan;
  plan.name = "pay";
  plan.script = std::move(script);
  plan.target.target = spec::Desktop{"payments"};
  plan.timeout = Duration::from_secs(30);
  plan.secrets.values = {{"card", kCard}};
  plan.evidence = true;
  return plan;
}

struct AppRun {
  run::RunReport report;
  // The requests as the JSON lines the worker received, in order.
  std::vector<std::string> requests;
  // The time taken by runner::run alone, without connecting to the worker.
  std::chrono::steady_clock::duration wall{};
  bool worker_alive_after = false;
};

// Runs one plan against a fresh worker that answers from the model, and gathers what the tests
// look at. The model belongs to the caller and must outlive the call, since the worker's handler
// holds a reference to it.
AppRun run_app(Model& model, const run::JourneyPlan& plan, const run::RunOptions& options = {},
               runner::Timings timings = {}) {
  AppRun out;
  out.worker_alive_after = true;
  FakeWorker worker([&model](const Request& r) { return model.handle(r); });
  run_on_runtime([&]() -> boost::asio::awaitable<void> {
    auto client = co_await worker.connect();
    // ASSERT_* contains a plain return, which a coroutine may not have, so the failure is added by
    // hand and the coroutine left with co_return.
    if (!client) {
      ADD_FAILURE() << "no worker";
      co_return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    runner::RunEngine engine = runner::RunEngine::desktop(*client);
    out.report = co_await runner::run(std::move(engine), plan, options, timings);
    out.wall = std::chrono::steady_clock::now() - t0;
    // Asked while the client is still connected, so the answer shows what the run did to the
    // worker and not what the teardown does.
    out.worker_alive_after = desktop::client::worker_alive(**client);
  });
  // Copied after the runtime is done, so the close at the end of the run is in the list.
  out.requests = worker.requests();
  return out;
}

// Takes one journey through fill, click, wait, find, press, type and snapshot. It checks both
// ends: what the script printed, and what the worker was asked to do.
TEST(RunnerApp, JourneyOnADesktopApp) {
  Model model;
  const run::JourneyPlan plan = app_plan(R"(app.step("Enter amount");
app.fill({ automationId: "amount" }, app.secret("card"));
app.click({ automationId: "go" }, { count: 2 });
print("window: " + app.waitFor({ window: "receipt" }));
app.step("Check");
print(app.readText({ automationId: "amount" }));
print(app.readText());
app.assert(app.find({ automationId: "nothing" }) === null, "find answers null");
print(JSON.stringify(app.find({ automationId: "go" })));
app.press("Control+s");
app.typeText(5);
app.clickAt(10, 20);
print(JSON.stringify(app.snapshot()));
)");
  const AppRun run = run_app(model, plan);
  const run::RunReport& r = run.report;
  EXPECT_EQ(r.result, run::RunResult::passed) << r.message.value_or("") << steps_text(r);
  EXPECT_EQ(steps_text(r), "Enter amount=passed Check=passed ");
  // The card has a quote and a backslash, which JSON.stringify escapes, yet the printed snapshot
  // shows the mask and no piece of the escaped value. The receipt's title is printed in full
  // although the script named just a part of it.
  EXPECT_EQ(r.output,
            "window: RECEIPT \xE2\x80\x93 Done\n"
            "amount <secret:card>\n"
            "Pay window\n"
            "{\"automationId\":\"go\",\"enabled\":true,\"name\":\"Go\",\"role\":\"button\",\"selector\":{\"automationId\":"
            "\"go\"},\"tag\":\"Button\",\"text\":\"Go\",\"value\":null,\"visible\":true,\"window\":\"Pay\"}\n"
            "{\"children\":[{\"name\":\"Amount\",\"role\":\"edit\",\"value\":\"<secret:card>\"}],\"name\":\"Pay\","
            "\"role\":\"window\"}\n");
  EXPECT_EQ(model.amount, kCard);  // the worker got the value itself
  EXPECT_TRUE(run.worker_alive_after);
  EXPECT_EQ(model.keys, std::vector<std::string>{"Control+s"});
  // The script passed the number 5; the worker gets it as text.
  EXPECT_EQ(model.typed, std::vector<std::string>{"5"});
  // Without a count given, clickAt asks for a single click.
  EXPECT_EQ(model.clicks_at, (std::vector<std::array<double, 3>>{{10, 20, 1}}));
  ASSERT_FALSE(run.requests.empty());
  // The first request names the journey it is for, and the last one closes the app.
  EXPECT_NE(run.requests.front().find("\"context\":\"journey pay\""), std::string::npos) << run.requests.front();
  EXPECT_NE(run.requests.back().find("\"op\":\"close\""), std::string::npos) << run.requests.back();
  bool clicked_twice = false;
  // The operation and the count are looked for separately but in the same line, so members in
  // between do not matter.
  for (const auto& line : run.requests)
    clicked_twice |= line.find("\"op\":\"click\"") != std::string::npos && line.find("\"count\":2") != std::string::npos;
  EXPECT_TRUE(clicked_twice);
}

// A run stopped from outside (the service's stop) ends as stopped: no
// report made of the stop, no error logged, the script thread let go.
TEST(RunnerApp, AStoppedRunIsNoFailureOfTheRun) {
  // One script sleeps and the other keeps asking for a window that does not come. Both waits are 8
  // seconds, far longer than the time until the abort, so neither can end by itself first.
  for (const char* script : {"app.step('waiting'); app.wait(8000);",
                             "app.step('polling'); app.waitFor({ window: 'never' }, { timeout: 8000 });"}) {
    Model model;
    qn::testing::LogCapture capture("warn");
    FakeWorker worker([&model](const Request& r) { return model.handle(r); });
    bool stopped = false;
    std::optional<run::RunReport> made;
    run_on_runtime([&]() -> boost::asio::awaitable<void> {
      auto client = co_await worker.connect();
      if (!client) {
        ADD_FAILURE() << "no worker";
        co_return;
      }
      // The lambda captures nothing and takes the client and the plan by value, so the coroutine's
      // frame owns them for as long as the task runs. The pointer is to a variable that outlives
      // the runtime.
      auto body = [](desktop::client::DesktopClientPtr c, run::JourneyPlan plan,
                     std::optional<run::RunReport>* out) -> boost::asio::awaitable<void> {
        *out = co_await runner::run(runner::RunEngine::desktop(c), plan, {}, {});
      };
      auto task = async::spawn(co_await boost::asio::this_coro::executor, body(*client, app_plan(script), &made));
      // Stopped once the script is in its wait: past the script's check,
      // which runs on the blocking pool and could not be stopped (a minute
      // for that under load).
      const bool waiting = co_await testing::eventually_async([&] { return !worker.requests().empty(); }, 60s);
      EXPECT_TRUE(waiting) << script << ": the run never asked the worker";
      // The first request may be just the open of the app; this gives the script time to get into
      // its wait.
      co_await async::sleep_for(200ms);
      task.abort();
      try {
        co_await task.join();
      } catch (const boost::system::system_error& e) {
        // join() passes on how the task ended; an abort arrives as operation_aborted. Another
        // error leaves the flag false and fails the check below.
        stopped = e.code() == boost::asio::error::operation_aborted;
      }
    });
    EXPECT_TRUE(stopped) << script;
    // The report is assigned after runner::run returns, so it stays unset when the abort ends that
    // call with an exception.
    EXPECT_FALSE(made) << script << ": " << made->message.value_or("");
    // The script's thread is let go and ends on its own, soon.
    EXPECT_TRUE(testing::eventually([] { return runner::abandoned_scripts() == 0; })) << script;
    EXPECT_EQ(capture.text().find("ERROR"), std::string::npos) << script << ": " << capture.text();
  }
}

// Each script ends early, and both the kind of result and the exact message are compared. Asking
// for something a desktop journey cannot do, or filling a control that takes no text, is an error.
// A missing element, a missing window or an assertion that does not hold is a failure.
TEST(RunnerApp, FailuresEvidenceAndEarlyEnds) {
  struct Case {
    const char* name;
    std::string script;
    run::RunResult result;
    std::string message;
  };
  const std::vector<Case> cases{
      {"fill on a button explains the match", "app.fill({ automationId: 'go' }, 'x');", run::RunResult::error,
       "fill: not a text field: { automationId: \"go\" } matched a button (Button); select the field itself, e.g. "
       "{ role: \"edit\", name: … }"},
      {"no element", "app.click({ automationId: 'nothing' });", run::RunResult::failed,
       "click: no visible element matches { automationId: \"nothing\" }"},
      {"css on an app", "app.find('#a');", run::RunResult::error,
       "find: { css: \"#a\" } is a browser selector; desktop journeys select by { role, name }, { text }, { "
       "automationId } or { ocr }"},
      {"navigate on an app", "app.navigate('http://x/');", run::RunResult::error,
       "navigate: app.navigate is for browser journeys"},
      {"url wait on an app", "app.waitFor({ url: 'x' });", run::RunResult::error,
       "waitFor: waitFor({ url }) is for browser journeys; desktop journeys wait for a window with waitFor({ window "
       "})"},
      {"window that never comes", "app.waitFor({ window: 'Save' }, { timeout: 200 });", run::RunResult::failed,
       "waitFor: no window titled \"Save\" appeared (open: \"Pay\")"},
      {"secret in a failure message",
       "app.fill({ automationId: 'amount' }, app.secret('card'));\n"
       "app.assert(1 > 2, app.readText({ automationId: 'amount' }));",
       run::RunResult::failed, "amount <secret:card>"},
  };
  for (const auto& c : cases) {
    Model model;
    run::RunOptions options;
    options.full_evidence = false;
    // The field holds the card before the script starts, so each evidence document has something
    // to mask, also for the scripts that fill nothing.
    model.amount = kCard;
    runner::Timings timings;
    timings.locate = 300ms;
    const AppRun run = run_app(model, app_plan(c.script), options, timings);
    EXPECT_EQ(run.report.result, c.result) << c.name;
    EXPECT_EQ(run.report.message, c.message) << c.name;
    // Evidence of the failed step: the worker's screenshot and the document.
    ASSERT_EQ(run.report.evidence.size(), 2u) << c.name;
    EXPECT_EQ(run.report.evidence[0].media_type, "image/png");
    const std::string doc(run.report.evidence[1].data.begin(), run.report.evidence[1].data.end());
    // The document is written in the pretty layout with the app's name and the window's title
    // ahead of the tree.
    EXPECT_TRUE(doc.starts_with("{\n  \"app\": \"payments\",\n  \"title\": \"Pay\",\n  \"tree\": {")) << doc;
    // The card starts with 4111, so even a value that was masked in part would be found.
    EXPECT_EQ(doc.find("4111"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<secret:card>"), std::string::npos) << doc;
  }
}

TEST(RunnerApp, OpenAndCloseAreBounded) {
  {
    // The app never opens: the run fails at its deadline.
    Model model;
    model.answer_open = false;
    run::JourneyPlan plan = app_plan("app.step('a');");
    // Far below the plan's usual 30 seconds, so that the deadline comes soon while the open waits
    // for its answer.
    plan.timeout = Duration::from_millis(500);
    const AppRun run = run_app(model, plan);
    EXPECT_EQ(run.report.result, run::RunResult::failed);
    EXPECT_EQ(run.report.message, "start: payments did not open within the run's timeout");
    // Just under the 500 ms timeout, which leaves room for rounding; the bound on the wall time
    // below is wide to allow for a busy machine.
    EXPECT_GE(run.report.duration_ms, 450u);
    EXPECT_LT(run.wall, 5s);
    // The script did not get to its first step, since the app has to open before it.
    EXPECT_TRUE(run.report.steps.empty());
    // The abandoned open takes the worker out of service, and the app with it.
    EXPECT_FALSE(run.worker_alive_after);
  }
  {
    // The app never answers its close: the run ends all the same.
    Model model;
    model.answer_close = false;
    runner::Timings timings;
    // A short limit for the close, so the run is over well within the 5 seconds checked below.
    timings.close = 300ms;
    const AppRun run = run_app(model, app_plan("app.step('a');"), run::RunOptions{}, timings);
    // The missing answer comes after the script has finished and does not change the result.
    EXPECT_EQ(run.report.result, run::RunResult::passed) << run.report.message.value_or("");
    EXPECT_LT(run.wall, 5s);
  }
}

// The run's deadline and its waits are on the clock the caller hands in: a
// wait of nine seconds ends when that clock has moved nine seconds, and a run
// whose deadline comes first times out when the clock reaches it; the clock
// moves by nothing else.
TEST(RunnerApp, TheRunIsTimedOnTheClockItIsHanded) {
  using Steps = std::vector<std::chrono::nanoseconds>;
  struct Row {
    const char* name;
    Duration timeout;
    run::RunResult result;
    std::string message;  // empty: none
    std::string output;
    Steps steps;  // the moves of the clock
  };
  // The clock should move once, to the earlier of the two times. With a timeout of 60 seconds that
  // is the wait's 9, and the script goes on to print "woke". With a timeout of 5 it is the
  // deadline, so the run fails and nothing is printed.
  const Row rows[] = {
      {"the wait ends first", Duration::from_secs(60), run::RunResult::passed, "", "woke\n", {9s}},
      {"the deadline comes first", Duration::from_secs(5), run::RunResult::failed,
       run::RunControl::timeout_message(Duration::from_secs(5)), "", {5s}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Model model;
    FakeWorker worker([&model](const Request& r) { return model.handle(r); });
    run::JourneyPlan plan = app_plan("app.step('a');\napp.wait(9000);\nprint('woke');");
    plan.timeout = row.timeout;
    runner::Timings timings;
    // With shorter slices no sleep of nine seconds would be pending, and the condition for moving
    // the clock below would not be met.
    timings.wait_slice = 9s;   // the wait sleeps once
    // An hour lies beyond both the wait and the deadline, so this sleep is not the one the clock
    // moves to.
    timings.ended_poll = 1h;   // the look for the run's end, after it
    // Made outside the coroutine: the run gets a bare pointer to it, and the clock has to outlive
    // the run.
    auto clock = std::make_shared<testing::ManualClock>();
    run_on_runtime([&]() -> boost::asio::awaitable<void> {
      auto client = co_await worker.connect();
      CO_ASSERT(client.has_value());
      std::optional<run::RunReport> report;
      // Stored after the report is assigned, so whoever reads true here can also read the finished
      // report.
      std::atomic<bool> reported{false};  // the report is read here only once this says so
      const run::RunOptions options;
      // Captures by reference, so the locals above must stay alive until the task has ended; the
      // wait further down sees to that.
      auto body = [&]() -> boost::asio::awaitable<void> {
        report = co_await runner::run(runner::RunEngine::desktop(*client), plan, options, timings, clock.get());
        reported.store(true);
      };
      auto running = async::spawn(co_await boost::asio::this_coro::executor, body());
      Steps steps;
      // The clock moves once the script's wait sleeps its whole nine
      // seconds and the wait's race with the run's deadline sleeps until
      // that deadline (nothing has moved the clock before): to the earlier
      // of the two.
      const auto deadline = std::chrono::seconds(row.timeout.seconds);
      const bool ended = co_await testing::drive_until(
          *clock, [&] { return reported.load(); }, &steps,
          [&] {
            // Both sleeps must be there before the clock moves. In the first row, were just the
            // deadline's sleep pending, the clock would jump to 60 seconds and the run would time
            // out instead of waking after nine.
            const auto pending = clock->pending();
            const auto has = [&](std::chrono::nanoseconds d) {
              return std::find(pending.begin(), pending.end(), d) != pending.end();
            };
            return has(9s) && has(deadline);
          });
      // When the run did not end, the abort keeps the wait on the next line from hanging.
      if (!ended) running.abort();
      // Comes before the check, which may leave the coroutine: the task still refers to the locals
      // here and has to be over first.
      co_await running.wait();
      CO_ASSERT(ended);
      EXPECT_EQ(report->result, row.result) << report->message.value_or("");
      EXPECT_EQ(report->message.value_or(""), row.message);
      EXPECT_EQ(report->output.value_or(""), row.output);
      // The list of moves shows that one step of the clock was enough and how long it was.
      EXPECT_EQ(steps, row.steps);
    });
  }
}

}  // namespace
}  // namespace qn
