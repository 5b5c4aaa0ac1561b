#pragma once
// Exploration: sessions that lend one page or one app to the product's
// assistant, which sends short scripts one at a time and gets after each the
// script's outcome and the surface's state (URL, title, snapshot text, an
// optional screenshot); and trial runs of whole journeys with full evidence.
//
//   auto opened = co_await explore::open(runner::RunEngine::browser(browser), options);
//   if (!opened) ... "invalid"/"browser: ..." in opened.error().message
//   auto outcome = co_await explore::act(opened->session, "app.click({ text: 'Next' })", false);
//   json answer = outcome.serialize();
//   co_await explore::close(opened->session);
//
// The caller lends a session to one request at a time and keeps the engine,
// the session and the arguments alive until the awaited call returns.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/mask.hpp"
#include "run/report.hpp"
#include "runner/runner.hpp"
#include "surface/surface.hpp"
#include "spec/objects.hpp"

namespace qn::explore {

// The options of an `open` request.
struct OpenOptions {
  std::string start_url;
  std::optional<std::string> app;  // present: an app session
  std::vector<std::string> allow_hosts;
  std::optional<spec::Viewport> viewport;  // none: 1280 by 800
  bool screenshot = false;           // the first outcome carries a screenshot

  // Reads the options from a request body. The error's message is the
  // reader's ("invalid type: null, expected struct OpenOptions", "unknown
  // field `zoom`, expected `width` or `height`", ...); the caller reports it
  // as "invalid open request: {}".
  static Result<OpenOptions> read(const nlohmann::json& body);
  friend bool operator==(const OpenOptions&, const OpenOptions&) = default;
};

// The answer to an opening, a script or an observation.
struct ExploreOutcome {
  run::RunResult result = run::RunResult::error;
  std::optional<std::string> message;
  std::optional<std::uint32_t> line;
  std::optional<std::string> output;
  std::string url;
  std::string title;
  std::optional<std::string> app;
  std::string snapshot;
  std::optional<std::string> screenshot;  // base64 of a PNG

  // The JSON object, keys in byte order; no "app" key without an app.
  nlohmann::json serialize() const;
  friend bool operator==(const ExploreOutcome&, const ExploreOutcome&) = default;
};

// One open session. Move-only (it owns its surface).
struct ExploreSession {
  run::JourneyPlan plan;
  // The plan's secrets are masked in log lines while the session lives.
  LogSecrets log_secrets;
  std::unique_ptr<surface::Surface> surface;  // never null
  // On the session's clock: its control's (the system's without one).
  MonoTime opened_at;
  MonoTime last_used;
  std::shared_ptr<run::RunControl> control;
  bool closed = false;
  // How long the session may idle and live; the defaults are the system's.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds life_limit{std::chrono::seconds(1800)};

  ExploreSession(run::JourneyPlan p, std::unique_ptr<surface::Surface> s, std::shared_ptr<run::RunControl> c)
      : plan(std::move(p)), log_secrets(mask_in_logs(plan.secrets.values)), surface(std::move(s)),
        opened_at(c ? c->clock().now() : system_clock()->now()), last_used(opened_at),
        control(std::move(c)) {}

  // The earlier of last_used + 600 s and opened_at + 1800 s.
  MonoTime deadline() const noexcept;
};


// Time limits of exploration; tests shorten them.
struct Timings {
  // The clock of exploration (clock_of): a session's control (its scripts'
  // runs and the waits of its page or app), its idle and life times and its
  // pauses, trial runs, and (ServeTimings, paired::Timings) the loop's pace
  // and back-offs and the check-ins. None: the system's; a test hands in
  // one it moves and keeps it alive. A bound on one answer of the browser,
  // the worker or the server is not timed on it.
  Clock* clock = nullptr;
  std::chrono::milliseconds page_open{std::chrono::seconds(15)};
  std::chrono::milliseconds app_open{std::chrono::seconds(45)};
  std::chrono::milliseconds script{std::chrono::seconds(30)};
  // Observation: the run control's window, each look's limit, the pause
  // before the screenshot.
  std::chrono::milliseconds observe_window{std::chrono::seconds(15)};
  std::chrono::milliseconds look{std::chrono::seconds(10)};
  std::chrono::milliseconds screenshot_pause{400};
  // Closing the session's surface.
  surface::Timings surface{};
  runner::Timings runner{};
};

// The clock of `timings`: the one it names, else the system's.
Clock& clock_of(const Timings& timings) noexcept;

// Added to the output of a run in which the host guard blocked requests.
inline constexpr std::string_view kHostGuardHint =
    "if the page needs one of these hosts (scripts, styles, APIs; not trackers), add it to allowHosts and start a "
    "new session\n";
inline constexpr std::string_view kNoSnapshot = "(no snapshot: the page did not answer)\n";
// The largest screenshot an outcome carries (bytes of the image); a larger
// one is left out and logged. A page within the viewport bounds stays below
// it; the window of an app on a very large screen may not.
inline constexpr std::size_t kMaxScreenshotBytes = std::size_t{16} << 20;
// The evidence a trial run keeps: its snapshots and its last screenshot,
// which its answer carries in base64.
inline constexpr std::uint64_t kTrialEvidenceCap = std::uint64_t{8} << 20;

struct Opened {
  ExploreSession session;
  ExploreOutcome outcome;
};

// Opens a session on the engine (the browser for a page session, the
// desktop worker for an app session), navigates a page to its start URL with
// an empty first script and observes it. Errors: "runner: the session's
// target does not match the engine", "browser: opening a page timed out",
// "browser: {}", "start: {} did not open within 45s", "start: {}". An
// opening that fails or times out leaves no browser context behind.
boost::asio::awaitable<Result<Opened>> open(runner::RunEngine engine, OpenOptions options, Timings timings = {});

// Runs one script in the session and observes it. Never fails. A script
// refreshes the session's idle time (last_used, on its clock); no script
// (nullopt) is an observation: an empty script runs and the idle time stays
// as it was.
boost::asio::awaitable<ExploreOutcome> act(ExploreSession& session, std::optional<std::string> script,
                                           bool screenshot, Timings timings = {});

// The limits of a script run in a session and of a trial run: the same
// bounds, with evidence on every step when `full_evidence` (then at most
// kTrialEvidenceCap of it, and only the last screenshot kept).
run::RunOptions run_options(bool full_evidence);

// Runs one script through the runner's step loop under a fresh 30 s limit;
// `declared_steps` are those its check found (script::check::inspect).
boost::asio::awaitable<run::RunReport> run_steps(ExploreSession& session, std::string script,
                                                 std::vector<std::string> declared_steps, bool navigate_first,
                                                 Timings timings = {});

// The outcome of a script: its report and the surface's present state, each
// look bounded; the output gets kHostGuardHint when the session's control
// holds blocked hosts. Restarts the session's control. Never fails.
boost::asio::awaitable<ExploreOutcome> observe(ExploreSession& session, run::RunReport report, bool screenshot,
                                               Timings timings = {});

// Marks the session closed and closes its surface, once.
boost::asio::awaitable<void> close(ExploreSession& session, Timings timings = {});

// Closed, or its surface is gone (crashed page, closed browser connection,
// ended worker). Neither waits nor sends anything.
bool session_is_dead(const ExploreSession& session);

// A trial run of a whole journey with evidence on every step: secrets
// masked (snapshot documents in their tree form), every snapshot kept and
// only the last screenshot, evidence renumbered. The run is timed on
// `clock` (none: the system's). Never fails.
boost::asio::awaitable<run::RunReport> trial_run(runner::RunEngine engine, const run::JourneyPlan& plan,
                                                 runner::Timings timings = {}, Clock* clock = nullptr);

// Keeps every snapshot item and the last screenshot item, renumbers the
// kept items and the steps' evidence lists.
void thin_evidence(run::RunReport& report);

// Masks the report's secret values (RunReport::mask_secrets: snapshot
// documents in their tree form).
void mask_report(run::RunReport& report, const SecretValues& values);

// The report's value with its evidence inline (evidence_value of each item).
nlohmann::json run_report_value(const run::RunReport& report);
// {data, kind, media_type, part, step[, text]}; text "page: {} {}\n{}" for a
// snapshot item whose bytes are a JSON document.
nlohmann::json evidence_value(const run::EvidenceItem& item);

}  // namespace qn::explore
