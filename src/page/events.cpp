// The page's event loop: answers every paused request through the host
// guard, keeps the load state, sets up attached child targets, accepts
// dialogs and reports crashes. It never waits for the browser: each command
// it causes is sent by a detached task of its own.
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "page/page.hpp"
#include "page/internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {
namespace {

using nlohmann::json;

void bump(PageState& state) {
  state.load_signal.modify([](std::uint64_t& n) { ++n; });
}

template <class Body>
void start_detached(const boost::asio::any_io_executor& ex, Body body) {
  try {
    async::spawn(ex, std::move(body)).detach();
  } catch (const std::exception& e) {
    log::warn("qn_journey::page", "could not start a page task", {{"error", e.what()}});
  }
}

// A refused request that waits for its turn to be failed.
struct Refusal {
  std::optional<std::string> session_id;
  json request_id;
};

// Each refused request costs the browser work (its pause, its failure) in
// threads that every page of the browser shares: its main thread, where
// every other page's commands and the start of its renderer wait their
// turn, and its network service. A page that asks for thousands of refused
// hosts would fill them, and every other run's commands and loads would
// wait behind its failures; so a page's refusals are failed in turn, a
// burst at once and then at a steady pace, and the page waits for its own,
// frozen while a burst's worth waits. While commands other than the
// queue's own wait for the browser's answers (another run is at work), the
// pace is slower still: the flood's page waits, not the other run.
// Allowed requests and the main frame's navigations are answered at once.
//
// Once the page's run is over, all that is left is its evidence and its
// close, which leaves its document first. A page that has been frozen would
// be thawed again and again meanwhile, each thaw letting it ask for more
// (its scripts and their requests keeping its renderer and the browser busy
// while the end of the run waits for them), and a frozen page asked to leave
// its document may not leave within the unload's limit. So a page frozen
// during its run, or whose refusals pile up after it, is stopped instead:
// its scripts no longer run, and it is thawed for good. What still waits
// when the page is closed is dropped with it.
class RefusalQueue : public std::enable_shared_from_this<RefusalQueue> {
 public:
  RefusalQueue(std::shared_ptr<browser::CdpConnection> connection, boost::asio::any_io_executor ex,
               std::shared_ptr<PageState> state, std::size_t burst, std::chrono::microseconds spacing,
               std::chrono::microseconds busy_spacing)
      : connection_(std::move(connection)), ex_(std::move(ex)), state_(std::move(state)),
        burst_(std::max<std::size_t>(burst, 1)), spacing_(spacing), busy_spacing_(std::max(spacing, busy_spacing)) {}

  // The page's own session, where it is frozen while too many of its
  // refusals wait.
  void set_page_session(const std::optional<std::string>& session) {
    std::lock_guard lock(mu_);
    if (!page_session_) page_session_ = session;
  }

  void push(Refusal refusal) {
    bool start = false;
    bool tell = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (!refusal_session_) refusal_session_ = refusal.session_id;
      waiting_.push_back(std::move(refusal));
      // A page whose refusals pile up asks faster than they are failed: it
      // is frozen (its scripts and timers stop, so it asks for nothing
      // more) until most of them are. One that asks in short bursts may be
      // frozen and thawed in turns. After its run it is stopped instead.
      if (!frozen_ && !stopped_ && page_session_ && spacing_.count() > 0 && waiting_.size() >= burst_) {
        if (run_over_) {
          stopped_ = true;
        } else {
          frozen_ = flooded_ = true;
        }
        tell = claim_sender();
      }
      if (!draining_) start = draining_ = true;
    }
    if (tell) start_detached(ex_, send_lifecycle(shared_from_this()));
    if (start) start_detached(ex_, drain(shared_from_this()));
  }

  // Answers a paused request of the page at once.
  static boost::asio::awaitable<void> answer(std::shared_ptr<RefusalQueue> self, std::optional<std::string> session_id,
                                             json request_id, bool allowed, bool main_navigation) {
    co_await answer_paused_request(self->connection_, std::move(session_id), std::move(request_id), allowed,
                                   main_navigation);
  }

  // The page's run is over: a page frozen now or before (it asks for more
  // than it is let through, and would again) is stopped, and thawed, and
  // the page's state says so once the browser has been told (at once when
  // there is nothing to tell).
  void end_run() {
    bool tell = false;
    bool told = false;
    {
      std::lock_guard lock(mu_);
      if (run_over_) return;
      run_over_ = true;
      if (flooded_) {
        frozen_ = false;
        stopped_ = true;
      }
      tell = claim_sender();
      // With nothing being sent, the browser knows the page's state already.
      told = tell && told_frozen_ == frozen_ && told_stopped_ == stopped_;
      if (told) sending_state_ = false;
    }
    if (told) {
      state_->at_rest.send(true);
    } else if (tell) {
      start_detached(ex_, send_lifecycle(shared_from_this()));
    }
  }

  // The page's session has ended, or the page is closed: what waits can no
  // longer be answered, and nothing more is sent for it.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      waiting_.clear();
    }
    state_->at_rest.send(true);
  }

 private:
  // Whether this caller starts the task that tells the browser the page's
  // state (none runs yet). Under mu_.
  bool claim_sender() {
    if (sending_state_) return false;
    sending_state_ = true;
    return true;
  }

  // Tells the browser the page's state (stopped, frozen or not) until it
  // was last told the one wanted: one task at a time, so the last word is
  // the latest. A page is stopped before it is thawed, so that a thawed
  // page of an ended run asks for nothing more.
  static boost::asio::awaitable<void> send_lifecycle(std::shared_ptr<RefusalQueue> self) {
    for (;;) {
      std::string_view method;
      json params;
      std::optional<std::string> session;
      bool at_rest = false;
      {
        std::lock_guard lock(self->mu_);
        session = self->page_session_;
        if (self->stopped_ && !self->told_stopped_) {
          self->told_stopped_ = true;
          method = "Emulation.setScriptExecutionDisabled"sv;
          params = json{{"value", true}};
        } else if (self->told_frozen_ != self->frozen_) {
          self->told_frozen_ = self->frozen_;
          method = "Page.setWebLifecycleState"sv;
          params = json{{"state", self->frozen_ ? "frozen" : "active"}};
        } else {
          self->sending_state_ = false;
          at_rest = self->run_over_;
        }
      }
      if (method.empty()) {
        if (at_rest) self->state_->at_rest.send(true);
        co_return;
      }
      try {
        co_await browser::cdp::send_command(*self->connection_, method, std::move(params), std::move(session));
      } catch (const std::exception&) {
      }
    }
  }

  std::optional<Refusal> next() {
    bool thaw = false;
    std::optional<Refusal> out;
    {
      std::lock_guard lock(mu_);
      if (!waiting_.empty()) {
        out = std::move(waiting_.front());
        waiting_.pop_front();
      } else {
        draining_ = false;
      }
      if (frozen_ && !closed_ && waiting_.size() <= burst_ / 4) {
        frozen_ = false;
        thaw = claim_sender();
      }
    }
    if (thaw) start_detached(ex_, send_lifecycle(shared_from_this()));
    return out;
  }

  // Whether commands of other sessions than the page's (another page's,
  // the browser's own) wait for the browser's answers. The page's own
  // commands (its failures, its freeze and thaw, its other commands) do
  // not count: the session a command was sent on says whose it is, from the
  // moment it is registered until its answer is taken.
  bool others_waiting() {
    std::string own;
    {
      std::lock_guard lock(mu_);
      if (page_session_) own = *page_session_;
      else if (refusal_session_) own = *refusal_session_;
    }
    return browser::cdp::pending_commands_except(*connection_, own) > 0;
  }

  // Takes one of the tokens, which come back one per `spacing_` (one per
  // `busy_spacing_` while others wait for the browser) up to `burst_`
  // (`spent_` runs ahead of a full bucket by the tokens in use); waits for
  // one when none is left.
  boost::asio::awaitable<void> take_token() {
    if (spacing_.count() <= 0) co_return;
    const auto step = others_waiting() ? busy_spacing_ : spacing_;
    const auto now = async::Clock::now();
    async::Clock::duration wait{};
    {
      std::lock_guard lock(mu_);
      const auto full = now - step * static_cast<std::int64_t>(burst_);
      if (spent_ < full) spent_ = full;
      spent_ += step;
      if (spent_ > now) wait = spent_ - now;
    }
    if (wait.count() > 0) co_await async::sleep_for(wait);
  }

  static boost::asio::awaitable<void> fail(std::shared_ptr<RefusalQueue> self, Refusal refusal) {
    co_await answer(std::move(self), std::move(refusal.session_id), std::move(refusal.request_id), false, false);
  }

  bool is_closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Each failure is sent by a task of its own, as its token comes: a
  // browser that answers late holds up no other. One whose token came
  // after the page was closed is dropped.
  static boost::asio::awaitable<void> drain(std::shared_ptr<RefusalQueue> self) {
    while (auto refusal = self->next()) {
      co_await self->take_token();
      if (self->is_closed()) break;
      start_detached(self->ex_, fail(self, std::move(*refusal)));
    }
  }

  std::shared_ptr<browser::CdpConnection> connection_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<PageState> state_;
  const std::size_t burst_;
  const std::chrono::microseconds spacing_;
  const std::chrono::microseconds busy_spacing_;
  // The session of the refusals, while the page's own is not known.
  std::optional<std::string> refusal_session_;
  std::mutex mu_;
  // The bucket starts full, at either pace.
  async::Clock::time_point spent_ = async::Clock::time_point::min();
  std::deque<Refusal> waiting_;
  bool draining_ = false;
  bool closed_ = false;
  std::optional<std::string> page_session_;
  bool run_over_ = false;
  bool flooded_ = false;       // it was frozen at least once
  bool frozen_ = false;        // wanted
  bool told_frozen_ = false;   // last sent
  bool stopped_ = false;       // wanted: its scripts no longer run
  bool told_stopped_ = false;  // sent
  bool sending_state_ = false;
};

}  // namespace

bool is_main_frame_event(const browser::CdpEvent& event, std::string_view main_frame_id) {
  const auto* frame = text_at(event.params, "/frameId");
  return frame && *frame == main_frame_id;
}

// A refused request fails as blocked, except a navigation of the main
// frame: that one is called off (aborted), so the page stays on the document
// it shows, which a step's screenshot and snapshot can still take, instead
// of an error page in another process.
boost::asio::awaitable<void> answer_paused_request(std::shared_ptr<browser::CdpConnection> connection,
                                                   std::optional<std::string> session_id, json request_id,
                                                   bool allowed, bool main_navigation) {
  try {
    json params = json::object();
    if (!allowed) params["errorReason"] = main_navigation ? "Aborted" : "BlockedByClient";
    params["requestId"] = std::move(request_id);
    co_await browser::cdp::send_command(*connection, allowed ? "Fetch.continueRequest"sv : "Fetch.failRequest"sv,
                               std::move(params), std::move(session_id));
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> accept_dialog(std::shared_ptr<browser::CdpConnection> connection,
                                           std::optional<std::string> session_id) {
  try {
    json params{{"accept", true}};
    co_await browser::cdp::send_command(*connection, "Page.handleJavaScriptDialog"sv, std::move(params),
                               std::move(session_id));
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> setup_attached_target(std::shared_ptr<browser::CdpConnection> connection,
                                                   std::string child_session_id, std::string child_target_id,
                                                   std::string type, std::string url,
                                                   std::shared_ptr<RunSlot> run) {
  try {
    auto& conn = *connection;
    json patterns = json::array({json{{"requestStage", "Request"}, {"urlPattern", "*"}}});
    json fetch_params{{"patterns", std::move(patterns)}};
    auto fetch = co_await browser::cdp::send_command(conn, "Fetch.enable"sv, std::move(fetch_params), child_session_id);
    // A dedicated worker has no request interception of its own: its
    // requests are paused at the frame that owns it. Any other child that
    // cannot be intercepted would load whatever it likes: it is never
    // resumed, it is closed, and its host is reported as refused.
    if (!fetch && !(type == "worker" && fetch.error().kind == browser::CdpError::Kind::command)) {
      log::warn("qn_journey::page", "an attached target cannot be intercepted and is not resumed",
                {{"target", child_target_id}, {"type", type}, {"error", browser::cdp::fmt_cdp_error(fetch.error())}});
      if (auto run_control = run ? run->get() : nullptr; !url.empty() && run_control)
        run_control->add_blocked_host(host_of(url));
      if (!child_target_id.empty()) {
        json close_params{{"targetId", child_target_id}};
        co_await browser::cdp::send_command(conn, "Target.closeTarget"sv, std::move(close_params));
      }
      co_return;
    }
    json attach_params{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}};
    co_await browser::cdp::send_command(conn, "Target.setAutoAttach"sv, std::move(attach_params), child_session_id);
    json run_params = json::object();
    co_await browser::cdp::send_command(conn, "Runtime.runIfWaitingForDebugger"sv, std::move(run_params), child_session_id);
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> close_popups(std::shared_ptr<browser::CdpConnection> connection, std::string browser_context_id,
                                          std::string own_target_id, std::optional<std::string> session_id,
                                          std::chrono::milliseconds limit) {
  try {
    auto& conn = *connection;
    const auto deadline = async::Clock::now() + limit;
    bool closed = false;
    // The window may not exist yet when its opening is reported: look again
    // until it is found and closed.
    while (!closed && async::Clock::now() < deadline && !browser::cdp::is_closed(conn)) {
      auto targets = co_await async::with_deadline(deadline, browser::cdp::send_command(conn, "Target.getTargets"sv, json::object()));
      if (!targets || !*targets) break;
      const json* infos = member_at(**targets, "/targetInfos");
      if (infos && infos->is_array()) {
        for (const auto& info : *infos) {
          const auto* context = text_at(info, "/browserContextId");
          const auto* type = text_at(info, "/type");
          const auto* id = text_at(info, "/targetId");
          if (!context || *context != browser_context_id || !type || *type != "page" || !id || *id == own_target_id)
            continue;
          json params{{"targetId", *id}};
          co_await async::with_deadline(deadline, browser::cdp::send_command(conn, "Target.closeTarget"sv, std::move(params)));
          closed = true;
        }
      }
      if (!closed) co_await async::sleep_for(std::chrono::milliseconds(20));
    }
    json front = json::object();
    co_await async::with_deadline(deadline + std::chrono::seconds(1),
                                  browser::cdp::send_command(conn, "Page.bringToFront"sv, std::move(front), session_id));
  } catch (const std::exception&) {
  }
}

namespace {

// One page's event loop: what it keeps between events and a handler per
// DevTools method it follows.
struct EventLoop {
  std::shared_ptr<browser::CdpConnection> connection;
  std::string main_frame_id;
  std::shared_ptr<PageState> state;
  std::shared_ptr<const std::vector<std::string>> allowed_hosts;
  std::shared_ptr<RunSlot> run;
  std::string browser_context_id;
  Timings timings;
  boost::asio::any_io_executor ex;
  std::shared_ptr<RefusalQueue> refusals;
  // Whether an unloading page's main frame has committed about:blank: its
  // next load is the end of leaving the old document.
  bool leaving = false;

  void handle(const browser::CdpEvent& event);

  void loaded() {
    bump(*state);
    if (leaving) state->left.send(true);
  }

  // A mark put in the queue (an event without a method): every event before
  // it has been handled. The page's run may be over (end_run).
  void on_mark(const browser::CdpEvent&) {
    if (state->run_over.load()) refusals->end_run();
    state->marks.modify([](std::uint64_t& n) { ++n; });
  }

  void on_request_paused(const browser::CdpEvent& event) {
    const json& params = event.params;
    const json* rid = member_at(params, "/requestId");
    json request_id = rid ? *rid : json();
    const std::string* url_ptr = text_at(params, "/request/url");
    const std::string url = url_ptr ? *url_ptr : std::string();
    // A page that serves no run yet (a spare) loads nothing.
    const bool allowed = run->bound() && host_allowed(*allowed_hosts, url);
    const auto* type = text_at(params, "/resourceType");
    const bool main_navigation = type && *type == "Document" && is_main_frame_event(event, main_frame_id);
    if (auto run_control = run->get(); !allowed && run_control) {
      if (main_navigation)
        run_control->set_failure(detail::run_error(
            fmt::format("host guard: navigation to {} is outside allowHosts ({})", host_of(url), url)));
      else
        run_control->add_blocked_host(host_of(url));
    }
    if (!allowed && !main_navigation) {
      refusals->push(Refusal{event.session_id, std::move(request_id)});
      return;
    }
    start_detached(ex, RefusalQueue::answer(refusals, event.session_id, std::move(request_id), allowed,
                                            main_navigation));
  }

  void on_lifecycle(const browser::CdpEvent& event) {
    if (!is_main_frame_event(event, main_frame_id)) return;
    const auto* name = text_at(event.params, "/name");
    if (!name) return;
    const auto* loader = text_at(event.params, "/loaderId");
    if (*name == "init") {
      if (loader) state->loads.began(*loader);
      state->loading.exchange(true);
    } else if (*name == "load") {
      if (loader) state->loads.loaded(*loader);
      state->loading.exchange(false);
      loaded();
    }
  }

  // A navigation of the main frame to another document takes its place in
  // the order of loads when it starts, before any answer about it.
  void on_frame_started_navigating(const browser::CdpEvent& event) {
    if (!is_main_frame_event(event, main_frame_id)) return;
    const auto* type = text_at(event.params, "/navigationType");
    if (type && (*type == "sameDocument" || *type == "historySameDocument")) return;
    if (const auto* loader = text_at(event.params, "/loaderId")) state->loads.began(*loader);
  }

  void on_load_fired(const browser::CdpEvent&) { loaded(); }

  void on_frame_navigated(const browser::CdpEvent& event) {
    const auto* frame = text_at(event.params, "/frame/id");
    const auto* url = text_at(event.params, "/frame/url");
    if (frame && *frame == main_frame_id && url && *url == "about:blank" && state->unloaded.load()) leaving = true;
  }

  void on_frame_started_loading(const browser::CdpEvent& event) {
    if (is_main_frame_event(event, main_frame_id)) state->loading.exchange(true);
  }

  void on_frame_stopped_loading(const browser::CdpEvent& event) {
    if (is_main_frame_event(event, main_frame_id)) state->loading.exchange(false);
  }

  void on_attached(const browser::CdpEvent& event) {
    const json& params = event.params;
    const auto* child = text_at(params, "/sessionId");
    if (!child) return;
    const auto* target = text_at(params, "/targetInfo/targetId");
    const auto* type = text_at(params, "/targetInfo/type");
    const auto* url = text_at(params, "/targetInfo/url");
    start_detached(ex, setup_attached_target(connection, *child, target ? *target : std::string(),
                                             type ? *type : std::string(), url ? *url : std::string(), run));
  }

  // The end of the page's own session (a child's end names the child).
  void on_detached(const browser::CdpEvent& event) {
    const auto* ended = text_at(event.params, "/sessionId");
    if (ended && *ended == event.session_id) {
      refusals->close();
      state->detached.send(true);
    }
  }

  void on_crashed(const browser::CdpEvent&) {
    state->crashed.exchange(true);
    if (auto run_control = run->get()) run_control->set_failure(detail::run_error("the page crashed"));
  }

  // Speculative loads the page asks for: another host's are never made (the
  // context's proxy makes them ineligible, and any connection meets the
  // proxy), and that host is named.
  void on_preloading_sources(const browser::CdpEvent& event) {
    const json* sources = member_at(event.params, "/preloadingAttemptSources");
    auto run_control = run->get();
    if (!sources || !sources->is_array() || !run_control) return;
    for (const auto& source : *sources) {
      const auto* url = text_at(source, "/key/url");
      if (url && !host_allowed(*allowed_hosts, *url)) run_control->add_blocked_host(host_of(*url));
    }
  }

  // A new window: its address is judged like any request, and the window is
  // closed at once (its connections meet the context's guard proxy until
  // then).
  void on_window_open(const browser::CdpEvent& event) {
    const auto* url = text_at(event.params, "/url");
    if (auto run_control = run->get(); url && !url->empty() && !host_allowed(*allowed_hosts, *url) && run_control)
      run_control->add_blocked_host(host_of(*url));
    if (!browser_context_id.empty())
      start_detached(ex, close_popups(connection, browser_context_id, main_frame_id, event.session_id,
                                      timings.popup_limit));
  }

  void on_dialog(const browser::CdpEvent& event) { start_detached(ex, accept_dialog(connection, event.session_id)); }
};

struct Route {
  std::string_view method;
  void (EventLoop::*handler)(const browser::CdpEvent&);
};

// The methods the loop follows, sorted by name; any other event is dropped.
constexpr std::array kRoutes{
    Route{"", &EventLoop::on_mark},
    Route{"Fetch.requestPaused", &EventLoop::on_request_paused},
    Route{"Inspector.targetCrashed", &EventLoop::on_crashed},
    Route{"Page.frameNavigated", &EventLoop::on_frame_navigated},
    Route{"Page.frameStartedLoading", &EventLoop::on_frame_started_loading},
    Route{"Page.frameStartedNavigating", &EventLoop::on_frame_started_navigating},
    Route{"Page.frameStoppedLoading", &EventLoop::on_frame_stopped_loading},
    Route{"Page.javascriptDialogOpening", &EventLoop::on_dialog},
    Route{"Page.lifecycleEvent", &EventLoop::on_lifecycle},
    Route{"Page.loadEventFired", &EventLoop::on_load_fired},
    Route{"Page.windowOpen", &EventLoop::on_window_open},
    Route{"Preload.preloadingAttemptSourcesUpdated", &EventLoop::on_preloading_sources},
    Route{"Target.attachedToTarget", &EventLoop::on_attached},
    Route{"Target.detachedFromTarget", &EventLoop::on_detached},
    Route{"Target.targetCrashed", &EventLoop::on_crashed},
};
static_assert(std::is_sorted(kRoutes.begin(), kRoutes.end(),
                             [](const Route& a, const Route& b) { return a.method < b.method; }),
              "the routes are looked up by binary search");

void EventLoop::handle(const browser::CdpEvent& event) {
  if (is_main_frame_event(event, main_frame_id)) refusals->set_page_session(event.session_id);
  const std::string_view method = event.method;
  const auto route = std::lower_bound(kRoutes.begin(), kRoutes.end(), method,
                                      [](const Route& r, std::string_view m) { return r.method < m; });
  if (route != kRoutes.end() && route->method == method) (this->*route->handler)(event);
}

}  // namespace

boost::asio::awaitable<void> event_loop(std::shared_ptr<browser::CdpConnection> connection, std::string main_frame_id,
                                        browser::cdp::EventReceiver events, std::shared_ptr<PageState> state,
                                        std::shared_ptr<const std::vector<std::string>> allowed_hosts,
                                        std::shared_ptr<RunSlot> run, std::string browser_context_id,
                                        Timings timings) {
  if (!run) run = std::make_shared<RunSlot>();
  auto ex = co_await boost::asio::this_coro::executor;
  auto refusals = std::make_shared<RefusalQueue>(connection, ex, state, timings.refusal_burst,
                                                 timings.refusal_spacing, timings.refusal_spacing_busy);
  // The loop ends with the page (its routes removed, its connection ended,
  // or the task stopped): the refusals still waiting go with it.
  struct DropRefusals {
    std::shared_ptr<RefusalQueue> queue;
    ~DropRefusals() { queue->close(); }
  } drop_refusals{refusals};
  try {
    EventLoop loop{std::move(connection), std::move(main_frame_id), std::move(state), std::move(allowed_hosts),
                   std::move(run), std::move(browser_context_id), timings, std::move(ex), std::move(refusals)};
    while (auto event = co_await events.recv()) loop.handle(*event);
  } catch (const std::exception&) {
    // Cancelled with the run time; the references go with the frame.
  }
}

void end_run(const Page& page) {
  if (!page.state) return;
  PageState& state = *page.state;
  if (state.run_over.exchange(true)) return;
  // A mark wakes the event loop, which tells its refusals; it is counted as
  // any other. A page without a loop has nothing to stop.
  std::lock_guard lock(state.mark_lock);
  if (page.mark_sender.valid() && page.mark_sender.send(browser::CdpEvent{})) {
    ++state.marks_queued;
  } else {
    state.at_rest.send(true);
  }
}

}  // namespace qn::page
