// Exploration sessions: their records, opening, scripts, observation, close.
#include <fmt/format.h>

#include "core/context.hpp"
#include "core/async/timeout.hpp"
#include "core/base64.hpp"
#include "core/float_text.hpp"
#include "core/log.hpp"
#include "core/json_member.hpp"
#include "core/strict_json.hpp"
#include "core/uuid.hpp"
#include "explore/explore.hpp"
#include "page/page.hpp"  // allowed_hosts
#include "script/check.hpp"
#include "surface/app.hpp"
#include "surface/page.hpp"

namespace qn::explore {
namespace {

using nlohmann::json;
namespace sj = strict_json;

// The cast to unsigned would turn a negative limit into a huge one, so -1 ms becomes 0.
Duration duration_of(std::chrono::milliseconds ms) {
  return Duration::from_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count())));
}

// "45s", or "0.3s" for a limit that is not a whole number of seconds.
std::string seconds_text(std::chrono::milliseconds ms) {
  // 45000 ms gives "45s" without a fraction; 1500 ms goes through the floating-point text and
  // gives "1.5s".
  if (ms.count() % 1000 == 0) return fmt::format("{}s", ms.count() / 1000);
  return float_text(static_cast<double>(ms.count()) / 1000.0) + "s";
}

Result<std::uint32_t> read_u32(const json& value) {
  // The bound is the largest 32-bit value, so the cast below cannot cut anything off.
  auto v = sj::to_unsigned(value, 4294967295u, "u32");
  if (!v) return make_error(v.error().text());
  return static_cast<std::uint32_t>(*v);
}

// Takes null (no viewport, which is not an error), an object with both members, or an array of
// width then height. Only the shape and the number range are checked here; whether the size is
// allowed is decided in OpenOptions::read, which knows if the session is for an app.
Result<std::optional<spec::Viewport>> read_viewport(const json& value) {
  if (value.is_null()) return std::optional<spec::Viewport>();
  spec::Viewport viewport;
  if (value.is_object()) {
    bool has_width = false;
    bool has_height = false;
    // Members in byte order of their keys: height before width.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "width") {
        auto w = read_u32(it.value());
        if (!w) return w.error();
        viewport.width = *w;
        has_width = true;
      } else if (it.key() == "height") {
        auto h = read_u32(it.value());
        if (!h) return h.error();
        viewport.height = *h;
        has_height = true;
      } else {
        return make_error(fmt::format("unknown field `{}`, expected `width` or `height`", it.key()));
      }
    }
    // Checked after the loop, so a bad or unknown member is reported before a missing one; an
    // empty object reports `width`.
    if (!has_width) return make_error(sj::missing_field("width"));
    if (!has_height) return make_error(sj::missing_field("height"));
    return std::optional<spec::Viewport>(viewport);
  }
  if (value.is_array()) {
    constexpr std::string_view kTwo = "struct Viewport with 2 elements";
    // Elements are read before the length is judged. ["x"] therefore reports the wrong type, [800]
    // a length of 1, and [800, 600, 1] a length of 3 only after both numbers were read.
    if (value.empty()) return make_error(sj::invalid_length(0, kTwo));
    auto w = read_u32(value[0]);
    if (!w) return w.error();
    if (value.size() == 1) return make_error(sj::invalid_length(1, kTwo));
    auto h = read_u32(value[1]);
    if (!h) return h.error();
    if (value.size() > 2) return make_error(sj::invalid_length(value.size(), "fewer elements in array"));
    viewport.width = *w;
    viewport.height = *h;
    return std::optional<spec::Viewport>(viewport);
  }
  return make_error(sj::invalid_type(value, "struct Viewport"));
}

// The line of the last step that has one.
std::optional<std::uint32_t> last_line(const run::RunReport& report) {
  for (auto it = report.steps.rbegin(); it != report.steps.rend(); ++it)
    if (it->line) return it->line;
  return std::nullopt;
}

}  // namespace

// ---- records ------------------------------------------------------------------

Result<OpenOptions> OpenOptions::read(const json& body) {
  // The first fault ends the reading. Absent members keep the defaults of OpenOptions, and unknown
  // keys are skipped, unlike those inside a viewport, which are refused.
  if (!body.is_object()) return make_error(sj::invalid_type(body, "struct OpenOptions"));
  OpenOptions out;
  // Keys in byte order: allow_hosts, app, screenshot, start_url, viewport.
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    const json& value = it.value();
    if (key == "allow_hosts") {
      if (!value.is_array()) return make_error(sj::invalid_type(value, "a sequence"));
      for (const auto& host : value) {
        if (!host.is_string()) return make_error(sj::invalid_type(host, "a string"));
        out.allow_hosts.push_back(host.get<std::string>());
      }
    } else if (key == "app") {
      // Null means the same as an absent key, which makes this a browser session.
      if (value.is_null()) continue;
      if (!value.is_string()) return make_error(sj::invalid_type(value, "a string"));
      out.app = value.get<std::string>();
    } else if (key == "screenshot") {
      if (!value.is_boolean()) return make_error(sj::invalid_type(value, "a boolean"));
      out.screenshot = value.get<bool>();
    } else if (key == "start_url") {
      if (!value.is_string()) return make_error(sj::invalid_type(value, "a string"));
      out.start_url = value.get<std::string>();
    } else if (key == "viewport") {
      auto vp = read_viewport(value);
      if (!vp) return vp.error();
      out.viewport = *vp;
    }
  }
  // A page of the agent's at most (its screenshots cost memory in the agent);
  // an app session does not use it.
  if (out.viewport && !out.app) {
    if (auto fault = spec::viewport_fault(*out.viewport)) return make_error(std::move(*fault));
  }
  return out;
}

// `app` is left out when there is none, while line, message, output and screenshot are always
// present and null when empty. A result that is neither passed nor failed is written as "error".
json ExploreOutcome::serialize() const {
  json out = json::object();
  if (app) out["app"] = *app;
  out["line"] = line ? json(*line) : json(nullptr);
  out["message"] = message ? json(*message) : json(nullptr);
  out["output"] = output ? json(*output) : json(nullptr);
  out["result"] = result == run::RunResult::passed ? "passed" : result == run::RunResult::failed ? "failed" : "error";
  out["screenshot"] = screenshot ? json(*screenshot) : json(nullptr);
  out["snapshot"] = snapshot;
  out["title"] = title;
  out["url"] = url;
  return out;
}

// The reference does not keep a clock from the timings alive; its owner must.
Clock& clock_of(const Timings& timings) noexcept { return timings.clock ? *timings.clock : *system_clock(); }

// The earlier of two limits. With 10 minutes idle and 60 minutes of life, a session last used at
// minute 55 ends at 60, not 65; use moves only the idle limit.
MonoTime ExploreSession::deadline() const noexcept {
  return std::min(last_used + idle_limit, opened_at + life_limit);
}


// ---- observation ------------------------------------------------------------------

boost::asio::awaitable<ExploreOutcome> observe(ExploreSession& session, run::RunReport report, bool screenshot,
                                               Timings timings) {
  // Hosts the guard blocked during the run, which the runner lists in the
  // output; read before the restart clears them.
  const bool hosts_blocked = !session.control->blocked_hosts().empty();
  // Gives the observation a time window of its own, so a script that used up its limit can still
  // be looked at.
  session.control->restart(duration_of(timings.observe_window));
  ExploreOutcome outcome;

  const SecretValues& secrets = session.plan.secrets.values;
  // Each look has its own limit, and one that fails or runs out leaves its fields empty. The
  // outcome is returned all the same, with the result of the script and not of the look.
  auto title = co_await async::with_timeout(timings.look, session.surface->title());
  if (title) {
    // A GET form puts what was typed into the address; a page may show it
    // in its title.
    qn::mask_json(secrets, *title);
    outcome.url = text_or_empty(*title, "/url");
    outcome.title = text_or_empty(*title, "/title");
    if (const auto* app = text_at(*title, "/app")) outcome.app = *app;
  }

  auto tree = co_await async::with_timeout(timings.look, session.surface->snapshot());
  // Two layers: the outer value is missing when time ran out, the inner one when the surface
  // reported an error.
  if (tree && *tree) {
    // Masked in the tree, where a secret is still whole and unescaped.
    json masked = std::move(**tree);
    qn::mask_json(secrets, masked);
    // Masked again as finished text, where the values of separate nodes stand in one string.
    outcome.snapshot = qn::mask_secrets(secrets, surface::render_snapshot(masked));
  } else {
    outcome.snapshot = std::string(kNoSnapshot);
  }

  if (screenshot) {
    co_await session.control->clock().sleep_for(timings.screenshot_pause);
    auto image = co_await async::with_timeout(timings.look, session.surface->screenshot(std::nullopt));
    if (image && *image) {
      const auto& bytes = **image;
      // The limit is on the raw image; base64 then makes 4 characters of every 3 bytes. An image
      // of exactly the limit is kept. One that is too large is only logged, and the screenshot
      // stays null.
      if (bytes.size() > kMaxScreenshotBytes) {
        log::warn("quarnel_agent::explore",
                  fmt::format("exploration screenshot left out: the image has {} bytes, more than {} MiB",
                              bytes.size(), kMaxScreenshotBytes >> 20));
      } else {
        outcome.screenshot =
            base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      }
    }
  }

  outcome.result = report.result;
  outcome.message = std::move(report.message);
  outcome.line = last_line(report);
  outcome.output = std::move(report.output);
  // Added only to output that exists; a run without output gets no hint.
  if (hosts_blocked && outcome.output) *outcome.output += kHostGuardHint;
  co_return outcome;
}

// ---- scripts --------------------------------------------------------------------------

run::RunOptions run_options(bool full_evidence) {
  run::RunOptions options;  // the limits every run has; no stop step
  options.full_evidence = full_evidence;
  // The cap and the single last screenshot matter only with full evidence, so they are set only
  // then; the other options keep their defaults.
  if (full_evidence) {
    options.full_evidence_cap = kTrialEvidenceCap;
    options.last_screenshot_only = true;
  }
  return options;
}

boost::asio::awaitable<run::RunReport> run_steps(ExploreSession& session, std::string script,
                                                 std::vector<std::string> declared_steps, bool navigate_first,
                                                 Timings timings) {
  // Each script gets the whole limit, not what an earlier script or observation left over.
  session.control->restart(duration_of(timings.script));
  // A copy, so the script never enters the session's plan and the next one starts from the same
  // state.
  run::JourneyPlan plan = session.plan;
  plan.script = std::move(script);
  run::RunReport report = run::RunReport::error_from_str(plan, "");
  // The report's times are the system's, as a run's.
  report.started_at = system_clock()->wall();
  report.run_id = uuid_v7_bytes();
  run::RunOptions options = run_options(false);
  runner::StepLoopOptions loop;
  loop.started = system_clock()->now();
  loop.declared_steps = std::move(declared_steps);
  loop.navigate_first = navigate_first;
  // Awaited here rather than passed on: the runner gets references to the plan and options in this
  // coroutine's frame, which must last until it ends.
  co_return co_await runner::run_steps(std::move(report), *session.surface, session.control, plan, options,
                                       std::move(loop), timings.runner);
}

boost::asio::awaitable<ExploreOutcome> act(ExploreSession& session, std::optional<std::string> given,
                                           bool screenshot, Timings timings) {
  // Only a call with a script counts as use, so merely looking does not postpone the idle limit.
  // The time is taken at the start, before the script is checked, so a refused script counts too.
  if (given) session.last_used = session.control->clock().now();
  std::string script = given ? std::move(*given) : std::string();
  // Tested before the surface is touched; this outcome has no snapshot, title or address.
  if (session.closed) {
    ExploreOutcome closed;
    closed.result = run::RunResult::error;
    closed.message = "the session is closed";
    co_return closed;
  }
  script::ScriptCheck checked = script::check::inspect(script);
  // None of a refused script runs, but the page is still observed, so the caller gets its current
  // state along with the problems, joined as "first; second".
  if (!checked.passed()) {
    std::string joined;
    for (const auto& p : checked.problems) {
      if (!joined.empty()) joined += "; ";
      joined += p;
    }
    run::RunReport refused = run::RunReport::error(session.plan, "script check: " + joined);
    co_return co_await observe(session, std::move(refused), screenshot, timings);
  }
  run::RunReport report =
      co_await run_steps(session, std::move(script), std::move(checked.declared_steps), false, timings);
  co_return co_await observe(session, std::move(report), screenshot, timings);
}

// ---- opening and closing -------------------------------------------------------------

boost::asio::awaitable<Result<Opened>> open(runner::RunEngine engine, OpenOptions options, Timings timings) {
  auto control = run::RunControl::create(duration_of(timings.script), runner::clock_share(timings.clock));
  // Both sides equal means a mismatch: an app with a browser engine (true, true), or no app with a
  // desktop engine (false, false).
  if (options.app.has_value() == engine.is_browser())
    co_return make_error("runner: the session's target does not match the engine");

  run::JourneyPlan plan;
  plan.name = "explore";
  plan.timeout = duration_of(timings.script);
  plan.evidence = false;
  std::unique_ptr<surface::Surface> surface;
  if (const auto* browser = std::get_if<runner::RunEngine::Browser>(&engine.value)) {
    // As for a run: no handle is an engine that does not match, a handle
    // without a connection has no browser to open a page in.
    if (!browser->browser) co_return make_error("runner: the session's target does not match the engine");
    if (!browser->browser->valid()) co_return make_error("browser: browser connection closed");
    plan.target.target = spec::Browser{options.start_url, options.allow_hosts, options.viewport};
    auto hosts = page::allowed_hosts(options.start_url, options.allow_hosts);
    // The page driver bounds the whole open and disposes of the context and
    // target of an open that fails or runs out of time, also when they come
    // into being after the limit.
    const spec::Viewport size = options.viewport.value_or(spec::kDefaultViewport);
    auto page = co_await surface::open_page(*browser->browser, size, std::move(hosts), control, timings.page_open);
    if (!page) {
      co_return make_error(in_context("browser", page.error().message()));
    }
    surface = std::move(*page);
  } else {
    const auto& desktop_engine = std::get<runner::RunEngine::Desktop>(engine.value);
    if (!desktop_engine.client) co_return make_error("runner: the session's target does not match the engine");
    plan.target.target = spec::Desktop{*options.app};
    // Unlike the page driver, opening an app is bounded here. No value means the limit passed; a
    // value may still hold the driver's own error.
    auto app = co_await async::with_timeout(
        timings.app_open, surface::open_app(desktop_engine.client, control, *options.app, "exploration session",
                                            desktop_engine.allowed));
    if (!app)
      co_return make_error(fmt::format("start: {} did not open within {}", *options.app, seconds_text(timings.app_open)));
    if (!*app) co_return make_error("start: " + app->error().message());
    surface = std::move(**app);
  }

  Opened opened{ExploreSession(std::move(plan), std::move(surface), control), ExploreOutcome{}};
  // The empty script: nothing to check, no step declared.
  auto report = co_await run_steps(opened.session, std::string(), {}, true, timings);
  opened.outcome = co_await observe(opened.session, std::move(report), options.screenshot, timings);
  co_return opened;
}

boost::asio::awaitable<void> close(ExploreSession& session, Timings timings) {
  if (session.closed) co_return;
  // Set before the wait, so a second close, or a script that arrives while the surface is closing,
  // sees a closed session at once. The session must stay in place until this ends.
  session.closed = true;
  co_await session.surface->close(timings.surface);
}

// After a close the surface is not asked any more; before it, a surface that has gone by itself
// also ends the session.
bool session_is_dead(const ExploreSession& session) { return session.closed || session.surface->gone(); }

}  // namespace qn::explore
