#pragma once
// Serving the assistant: the exploration poll loop and its requests.
//
//   auto state = explore::ExploreState::create(client, token, engines, 2, handler);
//   auto loop = qn::async::spawn(ex, explore::poll_loop(state));
//   ...
//   loop.abort();
//   co_await explore::shut_down(state);   // request tasks aborted, sessions closed
//
// Each pass of the loop closes the sessions that have ended, tells the
// server which sessions this runner holds and how many more it can take, and
// hands every request of the answer to a task of its own, which performs it
// and posts its answer ({"answer": …, "id": …}).
//
// Admission. The loop, not the request, decides whether an "open" or a "try"
// may take a session: held sessions plus admitted ones still in flight must
// stay below the session limit (a limit of 0 answers "exploration is not
// enabled on this runner"), and an "open" under a session id that is held or
// in flight is refused, leaving the held session as it was. An "open" whose
// options do not read is answered with their error before it is counted. Request tasks are
// capped: when the cap is reached the loop waits for one to end before it
// hands out the next request, and does not poll meanwhile.
//
// Pace. Polls start at least `poll_spacing` apart (a server that answers at
// once does not make a busy loop); a failed poll waits 2^min(n,5) units, or
// the server's Retry-After held to 1 s … 1 h, and only the 1st and every
// 20th failure in a row is logged.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "engines/engines.hpp"
#include "explore/explore.hpp"
#include "server/client.hpp"
#include "server/records.hpp"
#include "service/manual.hpp"

namespace qn::explore {

inline constexpr std::string_view kTarget = "quarnel_agent::explore";

// The times and caps of the loop and its requests; the defaults are the
// system's, tests shorten them. The loop's pace and back-offs, the retries
// of its answers, the wait for the desktop and the sessions' idle and life
// times are all timed on session.clock.
struct ServeTimings {
  // From the start of one poll to the start of the next, at least.
  std::chrono::milliseconds poll_spacing{std::chrono::seconds(1)};
  // A failed poll waits 2^min(n, 5) of these.
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // The answer's attempts are 1, 2, 4 and 8 of these apart.
  std::chrono::milliseconds answer_retry_unit{std::chrono::seconds(1)};
  // Bounds of a server's Retry-After.
  std::chrono::milliseconds retry_after_min{std::chrono::seconds(1)};
  std::chrono::milliseconds retry_after_max{std::chrono::hours(1)};
  // How long a trial run of a desktop journey waits for the desktop.
  std::chrono::milliseconds try_desktop_wait{std::chrono::seconds(60)};
  // Request tasks alive at once.
  std::size_t max_request_tasks = 32;
  // Requests whose answer may carry images (an "open", "do" or "observe"
  // asking for a screenshot, a "try" with its evidence) served at once, from
  // their start until their answer is posted or given up: each such answer
  // may hold megabytes.
  std::size_t max_image_answers = 2;
  // Sessions: opening, scripts, observation, closing; trial runs.
  Timings session{};
};

// One open session behind its own lock, with the engine it was opened on
// (kept so the page's browser or the app's worker lives as long as it).
struct HeldSession {
  async::Mutex lock;
  ExploreSession session;
  engines::BrowserPtr browser;
  engines::DesktopClientPtr worker;

  HeldSession(ExploreSession s, engines::BrowserPtr b, engines::DesktopClientPtr w)
      : session(std::move(s)), browser(std::move(b)), worker(std::move(w)) {}
};

// A value of the open-sessions map. Dropping it releases an app session's
// desktop permit, even while a request still holds the session.
struct SessionEntry {
  std::shared_ptr<HeldSession> held;
  std::optional<engines::DesktopPermit> permit;
};

using SessionId = UuidBytes;

class ExploreState {
 public:
  static std::shared_ptr<ExploreState> create(server::ApiClient client, std::string token,
                                              std::shared_ptr<engines::Engines> engines, std::uint32_t limit,
                                              std::optional<service::ManualRunHandler> handler,
                                              ServeTimings timings = {});

  const server::ApiClient client;
  const std::string token;
  const std::shared_ptr<engines::Engines> engines;
  const std::uint32_t limit;
  const std::optional<service::ManualRunHandler> handler;
  const ServeTimings timings;
  // The clock of the loop and its sessions (timings.session.clock).
  Clock& clock() const noexcept { return clock_of(timings.session); }

  // Held sessions first, then the ids in flight (not de-duplicated).
  std::vector<SessionId> session_ids() const;
  // limit - ids, stopping at 0.
  std::uint32_t capacity() const;

  // ---- the open-sessions map (each call takes its lock once) ----------------
  std::shared_ptr<HeldSession> find(const SessionId& id) const;
  bool holds(const SessionId& id) const;
  std::size_t held_count() const;
  // Puts the entry in unless the id is held; false (and the entry untouched)
  // when it is.
  bool insert(const SessionId& id, SessionEntry& entry);
  // Takes the entry out (only when it still holds `expected`, if given).
  std::optional<SessionEntry> take(const SessionId& id, const HeldSession* expected = nullptr);
  // Takes out the sessions that have ended at `now` of clock() (lock free
  // now and past the deadline, or dead).
  std::vector<std::pair<SessionId, SessionEntry>> take_ended(MonoTime now);
  // Takes out every session (at the end).
  std::vector<std::pair<SessionId, SessionEntry>> take_all();

  // ---- the in-flight ids ------------------------------------------------------
  // Admits an "open" or "try": none when admitted (the id is then in flight),
  // else the refusal's text.
  std::optional<std::string> admit(const SessionId& id, bool is_open);
  void leave_flight(const SessionId& id);
  std::size_t in_flight() const;

  // ---- request tasks ----------------------------------------------------------
  async::Semaphore request_slots;
  // Taken by a request whose answer may carry images (see ServeTimings).
  async::Semaphore image_slots;
  void add_task(async::Task<void> task);
  // Asks every request task to stop.
  void abort_tasks();
  // Aborts every request task and waits for them to unwind.
  boost::asio::awaitable<void> end_tasks();
  std::size_t live_tasks() const;

  ExploreState(server::ApiClient c, std::string t, std::shared_ptr<engines::Engines> e, std::uint32_t l,
               std::optional<service::ManualRunHandler> h, ServeTimings tm);

 private:
  mutable std::mutex sessions_mutex_;
  std::map<SessionId, SessionEntry> sessions_;
  mutable std::mutex flight_mutex_;
  std::multiset<SessionId> flight_;
  mutable std::mutex tasks_mutex_;
  std::vector<async::Task<void>> tasks_;
};

// The wait after the n-th failed poll in a row (n >= 1): the server's
// Retry-After held to the timings' bounds when a status error carries one,
// else 2^min(n, 5) back-off units.
std::chrono::milliseconds poll_failure_delay(const server::ApiError& error, std::uint32_t failures,
                                             const ServeTimings& timings);
// The 1st and every 20th failure in a row are logged.
bool logs_poll_failure(std::uint32_t failures);

// Closes the sessions that have ended (idle 10 minutes, 30 minutes old, or
// dead) and are not in use right now.
boost::asio::awaitable<void> close_ended(std::shared_ptr<ExploreState> state);

// The loop; never returns (abort its task to end it).
boost::asio::awaitable<void> poll_loop(std::shared_ptr<ExploreState> state);

// Performs one request and posts its answer. `refusal`: the loop refused it
// (the answer is that text); `counted`: its id was put in flight.
boost::asio::awaitable<void> serve_request(std::shared_ptr<ExploreState> state, server::ExploreRequest request,
                                           std::optional<std::string> refusal, bool counted, async::Permit slot);

// The answer value of one request (no post).
boost::asio::awaitable<server::Json> handle_request(std::shared_ptr<ExploreState> state,
                                                    const server::ExploreRequest& request);

// Posts an answer: at most 5 attempts, 1, 2, 4, 8 units apart; a 4xx other
// than 429 ends it at once.
boost::asio::awaitable<bool> post_answer(std::shared_ptr<ExploreState> state, const SessionId& id,
                                         server::Json answer);

// Aborts the request tasks, then closes every held session (bounded by the
// session timings), releasing their desktop permits.
boost::asio::awaitable<void> shut_down(std::shared_ptr<ExploreState> state);

// The poll loop of one host, running from start() until stop() or the
// handle's end (which aborts the loop and its request tasks without waiting).
class Serving {
 public:
  static std::unique_ptr<Serving> start(const boost::asio::any_io_executor& ex, std::shared_ptr<ExploreState> state);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  const std::shared_ptr<ExploreState>& state() const { return state_; }
  // Aborts the loop, then shut_down.
  boost::asio::awaitable<void> stop();
  // Aborts the loop and the requests under way, and returns once the loop
  // has ended (so that no request starts after it); shut_down waits for the
  // requests to unwind and closes the sessions.
  boost::asio::awaitable<void> stop_requests();

 private:
  explicit Serving(std::shared_ptr<ExploreState> state) : state_(std::move(state)) {}
  std::shared_ptr<ExploreState> state_;
  async::Task<void> loop_;
};

// Answer texts.
inline constexpr std::string_view kNotEnabled = "exploration is not enabled on this runner";
inline constexpr std::string_view kNotHeld = "this runner does not hold the session (it restarted, or the session expired)";
inline constexpr std::string_view kDead =
    "the page crashed, the browser stopped or the app's worker ended; open a new session";
inline constexpr std::string_view kDesktopBusy =
    "the desktop of this runner is busy (another session or a desktop journey); try again shortly";
inline constexpr std::string_view kDesktopStayedBusy = "the desktop of this runner stayed busy";
inline constexpr std::string_view kNoJourney = "the request has no journey";
inline constexpr std::string_view kRunsNoJourneys = "this runner runs no journeys";
// "this runner's session limit ({}) is reached; close a session first"
std::string at_limit(std::uint32_t limit);
// "session {} is already open on this runner; close it first or use a new session id"
std::string already_open(const SessionId& id);

}  // namespace qn::explore
