// The exploration poll loop, its requests and their answers.
#include "explore/serve.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "core/memory.hpp"
#include "core/uuid.hpp"
#include "service/apply.hpp"
#include "service/timing.hpp"

namespace qn::explore {

namespace asio = boost::asio;
using server::Json;
using std::chrono::milliseconds;

namespace {

// Failures go back as ordinary answer values, so post_answer sends them by the same route as
// results.
Json error_answer(std::string_view text) {
  Json answer = Json::object();
  answer["error"] = std::string(text);
  return answer;
}

// The body's "screenshot": true only for the JSON value true.
bool screenshot_flag(const Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("screenshot");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The body's "script", or the empty script.
// The script of a "do"; none (an observation) when absent or not text.
std::optional<std::string> script_of(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("script");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The options of an "open", or the answer that refuses them.
Result<OpenOptions> open_options(const Json& body) {
  auto options = OpenOptions::read(body);
  // The prefix is added here so that poll_loop's early refusal and open_request give the same text
  // for the same bad body.
  if (!options) return make_error(fmt::format("invalid open request: {}", options.error().message));
  return options;
}

// A request whose answer may carry images: a screenshot, or a trial run's
// evidence.
bool answers_with_images(const server::ExploreRequest& request) {
  // A "try" counts whatever its body says. A "close", a "run" or an unknown op takes no image
  // slot.
  if (request.op == "try") return true;
  if (request.op == "open" || request.op == "do" || request.op == "observe") return screenshot_flag(request.body);
  return false;
}

const char* result_name(run::RunResult r) {
  switch (r) {
    case run::RunResult::passed: return "Passed";
    case run::RunResult::failed: return "Failed";
    default:
      return "Error";
  }
}

// Closes one session taken out of the map: waits for a request that holds
// it, closes its surface, then drops the entry (its permit with it).
asio::awaitable<void> close_entry(SessionEntry entry, Timings timings) {
  // This share is declared before the guard, so the lock is still there when the guard lets go of
  // it. The entry, with any desktop permit, lives until the body has finished, so the desktop is
  // not free before the surface is closed.
  auto held = entry.held;
  auto guard = co_await held->lock.lock();
  co_await explore::close(held->session, timings);
}

}  // namespace

std::string at_limit(std::uint32_t limit) {
  return fmt::format("this runner's session limit ({}) is reached; close a session first", limit);
}

std::string already_open(const SessionId& id) {
  return fmt::format("session {} is already open on this runner; close it first or use a new session id",
                     uuid_text(id));
}

// ---- state ----------------------------------------------------------------------

ExploreState::ExploreState(server::ApiClient c, std::string t, std::shared_ptr<engines::Engines> e, std::uint32_t l,
                           std::optional<service::ManualRunHandler> h, ServeTimings tm)
    : client(std::move(c)),
      token(std::move(t)),
      engines(std::move(e)),
      limit(l),
      handler(std::move(h)),
      timings(tm),
      request_slots(std::max<std::size_t>(tm.max_request_tasks, 1)),
      image_slots(std::max<std::size_t>(tm.max_image_answers, 1)) {}

// make_shared builds the object from outside the class, which is why the constructor has to be
// public.
std::shared_ptr<ExploreState> ExploreState::create(server::ApiClient client, std::string token,
                                                   std::shared_ptr<engines::Engines> engines, std::uint32_t limit,
                                                   std::optional<service::ManualRunHandler> handler,
                                                   ServeTimings timings) {
  return std::make_shared<ExploreState>(std::move(client), std::move(token), std::move(engines), limit,
                                        std::move(handler), timings);
}

// The two locks are taken one after the other, so the list is not a single snapshot. No method
// here holds two of the state's three mutexes at once, so they need no locking order; keep it that
// way when adding one.
std::vector<SessionId> ExploreState::session_ids() const {
  std::vector<SessionId> ids;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    for (const auto& [id, entry] : sessions_) ids.push_back(id);
  }
  {
    std::lock_guard<std::mutex> lock(flight_mutex_);
    for (const auto& id : flight_) ids.push_back(id);
  }
  return ids;
}

std::uint32_t ExploreState::capacity() const {
  const std::size_t ids = session_ids().size();
  // The comparison comes first because the subtraction is unsigned: with a limit of 2 and 3 ids
  // (one counted twice while it opens) it would wrap round instead of giving 0.
  return ids >= limit ? 0u : static_cast<std::uint32_t>(limit - ids);
}

// The caller gets a share, so the session object outlives its removal from the map. It must still
// take held->lock before touching the session.
std::shared_ptr<HeldSession> ExploreState::find(const SessionId& id) const {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  return it->second.held;
}

bool ExploreState::holds(const SessionId& id) const {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  return sessions_.count(id) != 0;
}

std::size_t ExploreState::held_count() const {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  return sessions_.size();
}

bool ExploreState::insert(const SessionId& id, SessionEntry& entry) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  // Looked up before the move, since emplace may consume its arguments even when the key is
  // already there, and the caller still needs the entry to close its session.
  if (sessions_.count(id)) return false;
  sessions_.emplace(id, std::move(entry));
  return true;
}

std::optional<SessionEntry> ExploreState::take(const SessionId& id, const HeldSession* expected) {
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // Guards against an id that was closed and opened again since the caller looked it up: the newer
  // session has another address and stays in the map.
  if (expected && it->second.held.get() != expected) return std::nullopt;
  SessionEntry entry = std::move(it->second);
  sessions_.erase(it);
  return entry;
}

std::vector<std::pair<SessionId, SessionEntry>> ExploreState::take_ended(MonoTime now) {
  std::vector<std::pair<SessionId, SessionEntry>> ended;
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool over = false;
    // Only tried, not awaited: a session whose lock is taken is in use and is looked at again on
    // the next pass, and nothing may suspend while the map's mutex is held. The guard ends with
    // this block, so close_entry can take the lock again later.
    if (auto guard = it->second.held->lock.try_lock()) {
      const auto& session = it->second.held->session;
      // The deadline itself counts as over.
      over = now >= session.deadline() || session_is_dead(session);
    }
    if (over) {
      ended.emplace_back(it->first, std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

std::vector<std::pair<SessionId, SessionEntry>> ExploreState::take_all() {
  std::vector<std::pair<SessionId, SessionEntry>> all;
  std::lock_guard<std::mutex> lock(sessions_mutex_);
  for (auto& [id, entry] : sessions_) all.emplace_back(id, std::move(entry));
  // The loop above leaves entries with an empty `held` behind. They are cleared under the same
  // lock, so find and take_ended cannot meet one.
  sessions_.clear();
  return all;
}

// With a limit of 2, one held session and one id in flight make 2, so the next "open" or "try" is
// refused. An admitted id must later be given back through leave_flight, or it takes up a place
// for good.
std::optional<std::string> ExploreState::admit(const SessionId& id, bool is_open) {
  if (limit == 0) return std::string(kNotEnabled);
  std::size_t held = 0;
  bool held_id = false;
  {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    held = sessions_.size();
    held_id = sessions_.count(id) != 0;
  }
  // The check and the insert below share one hold of this lock, so two admissions cannot both take
  // the last place.
  std::lock_guard<std::mutex> lock(flight_mutex_);
  // Only an "open" is refused for its id. A "try" makes no map entry, so it may run under an id
  // that is held or in flight, which is why flight_ is a multiset.
  if (is_open && (held_id || flight_.count(id) != 0)) return already_open(id);
  // A session that has just opened may still be in flight too: counted
  // twice for a moment, which errs on the side of refusing.
  if (held + flight_.size() >= limit) return at_limit(limit);
  flight_.insert(id);
  return std::nullopt;
}

void ExploreState::leave_flight(const SessionId& id) {
  std::lock_guard<std::mutex> lock(flight_mutex_);
  auto it = flight_.find(id);
  // Erases through the iterator to remove one occurrence. Erasing by value would drop every equal
  // id, and a second "try" under the same id would no longer be counted.
  if (it != flight_.end()) flight_.erase(it);
}

std::size_t ExploreState::in_flight() const {
  std::lock_guard<std::mutex> lock(flight_mutex_);
  return flight_.size();
}

void ExploreState::add_task(async::Task<void> task) {
  // Stored detached: the last share of the state may be dropped inside one
  // of these tasks, and its handle must not abort it then.
  task.detach();
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  // Finished handles are dropped whenever a task is added, so the list does not grow with the
  // number of requests served.
  std::erase_if(tasks_, [](const async::Task<void>& t) { return t.done(); });
  tasks_.push_back(std::move(task));
}

void ExploreState::abort_tasks() {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  for (auto& t : tasks_) t.abort();
}

// Covers the tasks listed at the moment of the call. One added while this waits is missed, so the
// poll loop must have ended first.
asio::awaitable<void> ExploreState::end_tasks() {
  std::vector<async::Task<void>> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    // The list is moved out because a std::mutex must not be held across a co_await.
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  // All are told to stop before the first wait, so they unwind side by side instead of one after
  // another.
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) co_await t.wait();
}

std::size_t ExploreState::live_tasks() const {
  std::lock_guard<std::mutex> lock(tasks_mutex_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const async::Task<void>& t) { return !t.done(); }));
}

// ---- the loop ---------------------------------------------------------------------

namespace {

// A failed poll: back-off units doubling up to 32 of them, no jitter, the
// server's Retry-After held to the timings' bounds.
service::RetryPolicy poll_retry(const ServeTimings& timings) {
  return {.base = timings.backoff_unit,
          .doublings = 5,
          .server_min = timings.retry_after_min,
          .server_max = timings.retry_after_max};
}

// A failed answer: its attempts 1, 2, 4 and 8 units apart, whatever
// Retry-After the server gave.
service::RetryPolicy answer_retry(const ServeTimings& timings) {
  return {.base = timings.answer_retry_unit, .doublings = 3, .follows_server = false};
}

}  // namespace

// The failure count is the exponent and poll_loop counts from 1, so with the default unit the
// waits are 2, 4, 8, 16 and then 32 seconds.
milliseconds poll_failure_delay(const server::ApiError& error, std::uint32_t failures, const ServeTimings& timings) {
  return poll_retry(timings).after(error, failures);
}

// Logs failures 1, 20, 40 and so on. poll_loop sets the count back to 0 on a success, so the first
// failure of a new outage is logged again.
bool logs_poll_failure(std::uint32_t failures) { return failures == 1 || failures % 20 == 0; }

// The entries leave the map before the first close, so a request arriving meanwhile is told that
// the session is not held. They are closed one by one, and the next poll waits for that.
asio::awaitable<void> close_ended(std::shared_ptr<ExploreState> state) {
  auto ended = state->take_ended(state->clock().now());
  for (auto& [id, entry] : ended) {
    const std::string session = uuid_text(id);
    log::info(kTarget, "exploration session ended (idle, expired or crashed)", {{"session", session}});
    co_await close_entry(std::move(entry), state->timings.session);
  }
}

asio::awaitable<void> poll_loop(std::shared_ptr<ExploreState> state) {
  auto ex = co_await asio::this_coro::executor;
  std::uint32_t failures = 0;
  const auto& timings = state->timings;
  Clock& clock = state->clock();
  for (;;) {
    co_await close_ended(state);
    // Taken after the closing above, so time spent there does not count towards the spacing
    // between polls.
    const auto started = clock.now();
    auto ids = state->session_ids();
    // Worked out from the very list that is sent, not through capacity(), so the ids and the
    // number the server gets agree even if a session opens or closes in between.
    const std::uint32_t capacity = ids.size() >= state->limit ? 0u : static_cast<std::uint32_t>(state->limit - ids.size());
    auto answer = co_await server::client::explore_poll(state->client, state->token, std::move(ids), capacity);
    if (!answer) {
      ++failures;
      if (logs_poll_failure(failures)) log::warn(kTarget, fmt::format("exploration poll: {}", answer.error().text()));
      co_await clock.sleep_for(poll_failure_delay(answer.error(), failures, timings));
      // Skips the spacing at the end of the pass: after a failure the back-off alone sets the
      // pace.
      continue;
    }
    failures = 0;
    for (auto& request : answer->requests) {
      // Waits while the request tasks are at their cap.
      async::Permit slot = co_await state->request_slots.acquire();
      std::optional<std::string> refusal;
      bool counted = false;
      if (request.op == "open" || request.op == "try") {
        // An "open" whose options do not read takes no session: it gets
        // their error, whatever the count (once exploration is on at all).
        if (request.op == "open" && state->limit != 0) {
          if (auto options = open_options(request.body); !options) refusal = options.error().message;
        }
        if (!refusal) {
          // Decided here and not in the task, so that of two "open" requests for one id in the
          // same answer the second already finds the first in flight.
          refusal = state->admit(request.session, request.op == "open");
          counted = !refusal;
        }
      }
      // A refused request gets a task too, because its refusal still has to be posted. The slot
      // moves into the task and is held until the answer is posted or given up.
      state->add_task(async::spawn(ex, serve_request(state, std::move(request), std::move(refusal), counted,
                                                     std::move(slot))));
    }
    co_await clock.sleep_until(started + timings.poll_spacing);
  }
}

// ---- requests -----------------------------------------------------------------------

namespace {

asio::awaitable<Json> open_request(std::shared_ptr<ExploreState> state, const server::ExploreRequest& request) {
  if (state->limit == 0) co_return error_answer(kNotEnabled);
  // Read again although poll_loop has checked them: the loop keeps only the error, and
  // handle_request can be called without it.
  auto options = open_options(request.body);
  if (!options) co_return error_answer(options.error().message);
  // Declared before the engine handles, so on an early return it is destroyed after them and the
  // desktop stays taken until they are gone.
  std::optional<engines::DesktopPermit> permit;
  engines::BrowserPtr browser;
  engines::DesktopClientPtr worker;
  std::optional<runner::RunEngine> engine;
  if (!options->app) {
    auto b = co_await state->engines->browser();
    if (!b) co_return error_answer(fmt::format("browser: {}", b.error().message));
    browser = *b;
    engine = runner::RunEngine::browser(*browser);
  } else {
    // The allow-list answers first, before anything of the desktop is
    // taken or told; a runner without a desktop refuses at its start below.
    if (auto allowed = state->engines->check_app(*options->app); !allowed) {
      co_return error_answer(allowed.error().message);
    }
    // Does not wait: a busy desktop refuses an "open" at once, while a "try" waits up to
    // try_desktop_wait.
    permit = state->engines->try_acquire_desktop();
    if (!permit) co_return error_answer(kDesktopBusy);
    auto w = co_await state->engines->desktop();
    if (!w) co_return error_answer(fmt::format("desktop: {}", w.error().message));
    worker = *w;
    engine = runner::RunEngine::desktop(worker, state->engines->desktop_apps());
  }
  // Copied for the log line below, since the options are moved into open().
  const std::string start_url = options->start_url;
  const std::string app = options->app.value_or("");
  auto opened = co_await explore::open(std::move(*engine), std::move(*options), state->timings.session);
  if (!opened) co_return error_answer(opened.error().message);
  Json first = opened->outcome.serialize();
  SessionEntry entry;
  entry.held = std::make_shared<HeldSession>(std::move(opened->session), std::move(browser), std::move(worker));
  entry.permit = std::move(permit);
  // A share of its own, because a successful insert moves the entry away. When the insert fails,
  // the entry keeps the desktop permit until the new session has been closed.
  auto held = entry.held;
  if (!state->insert(request.session, entry)) {
    // Opened under an id that came to be held meanwhile: the held session
    // stays as it is, the new one is closed.
    co_await explore::close(held->session, state->timings.session);
    co_return error_answer(already_open(request.session));
  }
  const std::string session = uuid_text(request.session);
  log::info(kTarget, "exploration session opened", {{"session", session}, {"start_url", start_url}, {"app", app}});
  co_return first;
}

asio::awaitable<Json> act_request(std::shared_ptr<ExploreState> state, const server::ExploreRequest& request,
                                  bool observe_only) {
  auto held = state->find(request.session);
  if (!held) co_return error_answer(kNotHeld);
  // Requests for one session run one at a time. The share keeps the session object alive during
  // the wait, even if a "close" takes it out of the map.
  auto guard = co_await held->lock.lock();
  const bool screenshot = screenshot_flag(request.body);
  // An observation leaves the session's idle clock as it was.
  std::optional<std::string> script = observe_only ? std::nullopt : script_of(request.body);
  ExploreOutcome outcome = co_await explore::act(held->session, std::move(script), screenshot, state->timings.session);
  // Looked at after the act, so a session that died during the script answers with kDead and the
  // outcome is dropped.
  if (session_is_dead(held->session)) {
    // Once unlocked, another task may close this session and the id may be opened anew, so the
    // take below names the session it means.
    guard.unlock();
    (void)state->take(request.session, held.get());
    co_return error_answer(kDead);
  }
  co_return outcome.serialize();
}

asio::awaitable<Json> close_request(std::shared_ptr<ExploreState> state, const server::ExploreRequest& request) {
  // Out of the map first, so later requests no longer find the session, then the lock is awaited
  // for the one still using it. Closing an id that is not held gives the same empty answer, so a
  // repeated "close" is no error.
  auto entry = state->take(request.session);
  if (!entry) co_return Json::object();
  {
    auto held = entry->held;
    auto guard = co_await held->lock.lock();
    co_await explore::close(held->session, state->timings.session);
  }
  const std::string session = uuid_text(request.session);
  log::info(kTarget, "exploration session stopped", {{"session", session}});
  // Releases the desktop permit before the answer is posted, so an "open" sent in reply to it does
  // not find the desktop still taken by this session.
  entry.reset();
  co_return Json::object();
}

asio::awaitable<Json> try_request(std::shared_ptr<ExploreState> state, const server::ExploreRequest& request) {
  if (state->limit == 0) co_return error_answer(kNotEnabled);
  const Json* value = nullptr;
  if (request.body.is_object()) {
    auto it = request.body.find("journey");
    // Points into the request's body, which must stay unchanged while this runs; serve_request
    // clears it only after handle_request has returned.
    if (it != request.body.end()) value = &*it;
  }
  if (!value) co_return error_answer(kNoJourney);
  auto journey = server::proto::helper_journey_from_value(*value);
  if (!journey) co_return error_answer(fmt::format("invalid journey: {}", journey.error().text()));
  auto converted = service::to_journey(*journey, 0, nullptr);
  if (!converted) co_return error_answer(fmt::format("invalid journey: {}", converted.error().message));
  // Refers into `converted`, which therefore has to live until the report is built.
  const run::JourneyPlan& plan = converted->first;
  run::RunReport report;
  if (const auto* desktop = plan.target.desktop()) {
    if (auto allowed = state->engines->check_app(desktop->app); !allowed) co_return error_answer(allowed.error().message);
    // The permit belongs to this block and so covers the worker's start and the whole trial run.
    // The app is checked first, so a journey that is not allowed does not wait for the desktop.
    auto permit = co_await within(state->clock(), state->timings.try_desktop_wait, state->engines->acquire_desktop());
    if (!permit) co_return error_answer(kDesktopStayedBusy);
    auto worker = co_await state->engines->desktop();
    if (!worker) co_return error_answer(fmt::format("desktop: {}", worker.error().message));
    runner::RunEngine engine = runner::RunEngine::desktop(*worker, state->engines->desktop_apps());
    report = co_await trial_run(std::move(engine), plan, state->timings.session.runner, state->timings.session.clock);
  } else {
    auto browser = co_await state->engines->browser();
    if (!browser) co_return error_answer(fmt::format("browser: {}", browser.error().message));
    // A share held for the length of the run, since the engine is built from a plain reference to
    // the browser.
    engines::BrowserPtr keep = *browser;
    runner::RunEngine engine = runner::RunEngine::browser(*keep);
    report = co_await trial_run(std::move(engine), plan, state->timings.session.runner, state->timings.session.clock);
  }
  log::info(kTarget, "trial run finished", {{"journey", plan.name}, {"result", result_name(report.result)}});
  co_return run_report_value(report);
}

}  // namespace

asio::awaitable<Json> handle_request(std::shared_ptr<ExploreState> state, const server::ExploreRequest& request) {
  const std::string& op = request.op;
  if (op == "open") co_return co_await open_request(state, request);
  if (op == "do") co_return co_await act_request(state, request, false);
  if (op == "observe") co_return co_await act_request(state, request, true);
  if (op == "close") co_return co_await close_request(state, request);
  if (op == "try") co_return co_await try_request(state, request);
  if (op == "run") {
    if (!state->handler) co_return error_answer(kRunsNoJourneys);
    const service::ManualRunHandler& handler = *state->handler;
    co_return co_await handler(request);
  }
  // An op this runner does not know still gets an answer instead of being dropped.
  co_return error_answer(fmt::format("unknown request {}; update quarnel-agent", op));
}

asio::awaitable<bool> post_answer(std::shared_ptr<ExploreState> state, const SessionId& id, Json answer) {
  const std::string request = uuid_text(id);
  // Whatever an answer took from an error, a page or a report, it carries
  // none of the agent's tokens back.
  mask_json(SecretValues{}, answer);
  // Written once for every attempt; the value goes at once (an answer with
  // a screenshot holds megabytes).
  auto body = std::make_shared<const std::string>(server::explore_answer_body(id, answer));
  answer = Json();
  struct GiveBack {
    std::shared_ptr<const std::string>& body;
    // A destructor does this so that it happens on every way out, an abort included. The size is
    // read before the reset, as it is gone afterwards. `body` is declared earlier and so outlives
    // this reference to it.
    ~GiveBack() {
      const std::size_t size = body ? body->size() : 0;
      body.reset();
      memory::give_back_after(size);
    }
  } give_back{body};
  for (std::uint32_t attempt = 0; attempt < 5; ++attempt) {
    auto posted = co_await server::client::explore_answer_text(state->client, state->token, body);
    if (posted) co_return true;
    const auto& error = posted.error();
    // A 400 or 404 ends the attempts, since the same body would be sent again. A 429, a 5xx and an
    // error without a status are tried again.
    if (error.is_status() && error.status >= 400 && error.status <= 499 && error.status != 429) {
      log::warn(kTarget, fmt::format("exploration answer rejected: {}", error.text()), {{"request", request}});
      co_return false;
    }
    log::warn(kTarget, fmt::format("exploration answer: {}", error.text()), {{"request", request}});
    // Attempts count from 0 here, so the default waits are 1, 2, 4 and 8 seconds, 15 in all. There
    // is no wait after the fifth attempt, as nothing follows it.
    if (attempt + 1 < 5) co_await state->clock().sleep_for(answer_retry(state->timings).after(error, attempt));
  }
  co_return false;
}

asio::awaitable<void> serve_request(std::shared_ptr<ExploreState> state, server::ExploreRequest request,
                                    std::optional<std::string> refusal, bool counted, async::Permit slot) {
  // Leaves the in-flight set on every way out, aborts included.
  struct Flight {
    // A plain pointer is enough: the coroutine's own `state` parameter outlives this local.
    ExploreState* state;
    SessionId id;
    bool counted;
    void leave() {
      if (counted) state->leave_flight(id);
      // Makes a second call do nothing. Without it the destructor would erase once more after the
      // early leave() and could remove the same id counted for another task.
      counted = false;
    }
    ~Flight() { leave(); }
  } flight{state.get(), request.session, counted};
  Json answer;
  std::optional<async::Permit> image_slot;
  if (refusal) {
    // A refusal takes no image slot, so it does not queue behind answers that carry screenshots.
    answer = error_answer(*refusal);
  } else {
    // Held until the answer is posted or given up.
    if (answers_with_images(request)) image_slot.emplace(co_await state->image_slots.acquire());
    answer = co_await handle_request(state, request);
  }
  // The request's arguments are not needed while the answer is posted.
  request.body = Json();
  // Given up before posting, so a slow or retried post does not keep a session place taken. An
  // opened session is in the map by now, so its id passes from in flight to held without a gap.
  flight.leave();
  co_await post_answer(state, request.id, std::move(answer));
  image_slot.reset();
  // Released last: the cap on request tasks covers the posting too, not just the work.
  slot.release();
}

// The poll loop must have ended before this is called. The tasks are unwound first so that they no
// longer hold the session locks that close_entry waits for.
asio::awaitable<void> shut_down(std::shared_ptr<ExploreState> state) {
  co_await state->end_tasks();
  auto all = state->take_all();
  for (auto& [id, entry] : all) {
    auto closing = close_entry(std::move(entry), state->timings.session);
    // One second more than the surface's own close limit, so that limit normally applies first and
    // this one catches what hangs around it. Sessions are closed in turn, so the longest total
    // grows with their number.
    if (!co_await async::with_timeout(state->timings.session.surface.close_limit + std::chrono::seconds(1),
                                      std::move(closing))) {
      log::warn(kTarget, "an exploration session did not close in time", {{"session", uuid_text(id)}});
    }
  }
}

std::unique_ptr<Serving> Serving::start(const asio::any_io_executor& ex, std::shared_ptr<ExploreState> state) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Serving> serving(new Serving(state));
  serving->loop_ = async::spawn(ex, poll_loop(std::move(state)));
  return serving;
}

// A destructor cannot wait, so the tasks are only told to stop. Each keeps its own share of the
// state while it unwinds.
Serving::~Serving() {
  loop_.abort();
  state_->abort_tasks();
}

asio::awaitable<void> Serving::stop_requests() {
  loop_.abort();
  state_->abort_tasks();
  // Waited for so that the loop can add no task after the abort below.
  co_await loop_.wait();
  // Any the loop started as it was aborted.
  state_->abort_tasks();
}

asio::awaitable<void> Serving::stop() {
  loop_.abort();
  // The wait has to come before shut_down, whose end_tasks takes the task list only once.
  co_await loop_.wait();
  co_await shut_down(state_);
}

}  // namespace qn::explore
