#pragma once
// The journey runner: runs one journey on a borrowed engine (the shared
// Chromium or the shared desktop worker) and always hands back its run
// report. It checks the script, opens the journey's page or app, runs the
// script on a blocking-pool thread, serves every call of the script's `app`
// object in the step loop, takes evidence when steps end, decides the result
// from the first failure recorded, masks secret values and closes the
// surface.
//
//   qn::run::RunReport report = co_await qn::runner::run(qn::runner::RunEngine::browser(browser), plan, options);
//
// Callers keep the plan, the options and the engine alive until the awaited
// call returns (the coroutine refers to them).
#include "browser/browser.hpp"
#include "core/clock.hpp"
#include "desktop/client.hpp"
#include "page/page.hpp"
#include "run/control.hpp"
#include "run/report.hpp"
#include "script/check.hpp"
#include "surface/surface.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qn::runner {

// The engine lent to one run. The run never starts or stops it.
struct RunEngine {
  struct Browser {
    const qn::browser::BrowserHandle* browser = nullptr;  // the shared started browser
    // Pages made ahead of runs in that browser, when it stays after the run:
    // the run takes the spare made for its hosts and viewport instead of
    // opening a page, and leaves one made for the next run.
    std::shared_ptr<page::SparePages> spares;
  };
  struct Desktop {
    std::shared_ptr<desktop::client::DesktopClient> client;  // the shared greeted worker
    // The allow-list (desktop_apps) the worker checks the started app
    // against; none for a local run.
    std::optional<std::vector<std::string>> allowed;
  };
  std::variant<Browser, Desktop> value;

  static RunEngine browser(const qn::browser::BrowserHandle& b, std::shared_ptr<page::SparePages> spares = {}) {
    return RunEngine{Browser{&b, std::move(spares)}};
  }
  static RunEngine desktop(std::shared_ptr<desktop::client::DesktopClient> c,
                           std::optional<std::vector<std::string>> allowed = std::nullopt) {
    return RunEngine{Desktop{std::move(c), std::move(allowed)}};
  }
  bool is_browser() const noexcept { return std::holds_alternative<Browser>(value); }
};

// The time limits of a run. The defaults are the system's; tests shorten them.
struct Timings {
  // Opening a page ("browser: opening a page timed out"). Fixed, whatever
  // the run's timeout.
  std::chrono::milliseconds page_open{std::chrono::seconds(15)};
  // Closing the surface at the end of a run (page and app alike).
  std::chrono::milliseconds close{std::chrono::seconds(10)};
  // How long the step loop waits for calls after the run deadline.
  std::chrono::milliseconds call_wait_extra{std::chrono::seconds(15)};
  // How long the end of a run waits for the script thread before leaving it.
  std::chrono::milliseconds script_grace{std::chrono::seconds(5)};
  // Each evidence capture (screenshot, second screenshot, snapshot document).
  std::chrono::milliseconds capture{std::chrono::seconds(10)};
  // Each capture once the run's deadline has passed: the end of a run is
  // bounded, and a browser that answers at all answers a capture in far less.
  std::chrono::milliseconds capture_after_deadline{std::chrono::seconds(2)};
  // A screenshot the surface refused (a page between two documents while a
  // navigation commits) is asked for again after a pause, up to this many
  // times in all.
  std::uint32_t capture_attempts = 3;
  std::chrono::milliseconds capture_retry_pause{100};
  // After a capture timed out: how long the browser itself has to answer a
  // plain command before it is taken as frozen (then closed without waits).
  std::chrono::milliseconds probe{std::chrono::seconds(2)};
  // Closing the page of a browser taken as frozen.
  std::chrono::milliseconds close_unresponsive{std::chrono::milliseconds(500)};
  // How often a running operation looks whether the run has ended (a crash
  // of the page, a host-guard failure): the operation then ends at once.
  std::chrono::milliseconds ended_poll{std::chrono::milliseconds(50)};
  // An element lookup before an action.
  std::chrono::milliseconds locate{std::chrono::seconds(10)};
  // Poll steps of the waits.
  std::chrono::milliseconds wait_slice{50};
  std::chrono::milliseconds url_poll{100};
  std::chrono::milliseconds window_poll{150};
  // Scripts left running after the end of their run (see abandoned_scripts):
  // once this many are still running, new runs are refused until some end.
  std::size_t max_abandoned_scripts = 8;
};

// Runs the journey once on `engine` and returns its report; never fails:
// every problem (script check, target and engine, opening, the script, the
// deadline, operations) is in the report's result and message. The run's
// deadline and every wait of it are on `clock`, its RunControl's (none: the
// system's; the caller keeps it alive until the awaited call returns).
boost::asio::awaitable<run::RunReport> run(RunEngine engine, const run::JourneyPlan& plan,
                                           const run::RunOptions& options, Timings timings = {},
                                           Clock* clock = nullptr);

// The same run for a caller that has checked the script already: `checked`
// is script::check::inspect(plan.script), taken as it is (its problems refuse the
// run with the same report as run's own check; its declared steps are those
// listed as not run), so the script is not checked a second time.
boost::asio::awaitable<run::RunReport> run_checked(RunEngine engine, const run::JourneyPlan& plan, script::ScriptCheck checked,
                                                   const run::RunOptions& options, Timings timings = {},
                                                   Clock* clock = nullptr);

// The share of a clock a RunControl holds: `clock` without owning it (its
// owner keeps it alive), or the system's clock when none is given. Clocks
// are handed around as pointers: a share of one is no argument of a
// coroutine call with defaults, whose temporaries g++ 12 may destroy twice.
std::shared_ptr<Clock> clock_share(Clock* clock);

// How the step loop of one run goes, besides the plan and its limits.
struct StepLoopOptions {
  // The run's start as the system's monotonic clock read it: the report's
  // duration and the steps' offsets are measured from it (the run's waits
  // are on its RunControl's clock).
  MonoTime started;
  // The step names the script's check found (script::check::inspect); those never
  // reached are listed as not run.
  std::vector<std::string> declared_steps;
  // A page goes to the journey's start URL first.
  bool navigate_first = false;
  // The caller closes the page right after: once the script is over, a page
  // frozen for its refused requests is stopped (surface::Surface::end_run),
  // and the page is unloaded under its host guard before the report is
  // made, so that hosts its unload handlers try to reach are in the report
  // too.
  bool unload_page = false;
};

// The step loop of one run on an open surface: runs the plan's script on a
// blocking-pool thread under `control`'s deadline, serves its calls within
// the options' bounds and returns `report` finished (result, message,
// duration, steps, output, evidence; secrets masked). Never fails. The
// surface is only borrowed: the caller opened it and closes it.
boost::asio::awaitable<run::RunReport> run_steps(run::RunReport report, surface::Surface& surface,
                                                 std::shared_ptr<run::RunControl> control,
                                                 const run::JourneyPlan& plan, const run::RunOptions& options,
                                                 StepLoopOptions loop, Timings timings = {});

// Scripts of ended runs whose threads have not ended yet (they are stopped
// from inside the engine, but a script blocked in native code can linger).
std::size_t abandoned_scripts() noexcept;

}  // namespace qn::runner
