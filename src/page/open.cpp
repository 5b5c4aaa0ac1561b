// Opening and closing a page: a browser context of its own, one page target
// in it, a flat session attached to the target, the event loop, and the
// preparation of the tab.
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "browser/browser.hpp"
#include "page/page.hpp"
#include "page/internal.hpp"
#include "page/proxy.hpp"

using namespace std::string_view_literals;

namespace qn::page {
namespace {

using nlohmann::json;

json interception_patterns() {
  return json::array({json{{"requestStage", "Request"}, {"urlPattern", "*"}}});
}

// The commands that prepare an attached page, in order.
std::vector<browser::CdpCommand> preparation_steps(spec::Viewport viewport) {
  return {
      {"Page.enable", json::object()},
      {"Page.setLifecycleEventsEnabled", json{{"enabled", true}}},
      {"DOM.enable", json::object()},
      {"Accessibility.enable", json::object()},
      {"Emulation.setDeviceMetricsOverride",
       json{{"deviceScaleFactor", 1}, {"height", viewport.height}, {"mobile", false}, {"width", viewport.width}}},
      {"Fetch.enable", json{{"patterns", interception_patterns()}}},
      {"Target.setAutoAttach", json{{"autoAttach", true}, {"flatten", true}, {"waitForDebuggerOnStart", true}}},
  };
}

// Closes a target and disposes of its browser context, each bounded; nothing
// is reported. Runs as a detached task.
boost::asio::awaitable<void> dispose(std::shared_ptr<browser::CdpConnection> connection, std::string context_id,
                                     std::string target_id, std::chrono::milliseconds limit,
                                     std::shared_ptr<GuardProxy> proxy) {
  // The proxy serves the context until it is gone, then stops (also when
  // this task is cancelled).
  struct StopProxy {
    std::shared_ptr<GuardProxy> proxy;
    ~StopProxy() {
      if (proxy) proxy->stop();
    }
  } stop_proxy{std::move(proxy)};
  try {
    // Bounds on Chromium's answers: the run time's own timers.
    const auto deadline = async::Clock::now() + limit;
    if (!target_id.empty()) {
      json params{{"targetId", target_id}};
      co_await async::with_deadline(deadline,
                                    browser::cdp::send_command(*connection, "Target.closeTarget"sv, std::move(params)));
    }
    if (!context_id.empty()) {
      json params{{"browserContextId", context_id}};
      co_await async::with_deadline(
          deadline, browser::cdp::send_command(*connection, "Target.disposeBrowserContext"sv, std::move(params)));
    }
  } catch (const std::exception&) {
    // Cancelled by the run time's end: nothing more to do.
  }
}

// What an open has made so far; when the open does not complete, its
// destructor removes the event route and disposes of the context and target
// on a detached task.
class OpenCleanup {
 public:
  OpenCleanup(boost::asio::any_io_executor ex, std::shared_ptr<browser::CdpConnection> connection,
              std::chrono::milliseconds limit)
      : ex_(std::move(ex)), connection_(std::move(connection)), limit_(limit) {}
  OpenCleanup(const OpenCleanup&) = delete;
  OpenCleanup& operator=(const OpenCleanup&) = delete;
  ~OpenCleanup() {
    if (committed_) return;
    if (subscribed_) browser::cdp::unsubscribe_session(*connection_, session_id_);
    if (context_id_.empty() && target_id_.empty()) {
      if (proxy_) proxy_->stop();
      return;
    }
    log::debug("qn_journey::page", "disposing of a page whose open did not complete",
               {{"context", context_id_}, {"target", target_id_}});
    try {
      async::spawn(ex_, dispose(connection_, context_id_, target_id_, limit_, proxy_)).detach();
    } catch (const std::exception&) {
    }
  }

  std::string context_id_;
  std::string target_id_;
  std::string session_id_;
  std::shared_ptr<GuardProxy> proxy_;
  bool subscribed_ = false;
  bool committed_ = false;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<browser::CdpConnection> connection_;
  std::chrono::milliseconds limit_;
};

// What the caller of an open and the task that runs it share. The task runs
// on even when the caller stops waiting, so that no command's answer is lost:
// the id of a context or target created just as the time ran out is still
// learnt and the context disposed of.
struct OpenShared {
  std::mutex mu;
  bool abandoned = false;
  std::optional<Result<Page, run::OpError>> result;
};

// Removes a page's routes and disposes of its context and target on a
// detached task.
void discard(const boost::asio::any_io_executor& ex, Page page, std::chrono::milliseconds limit) {
  if (!page.connection) return;
  browser::cdp::unsubscribe_session(*page.connection, page.session_id);
  try {
    async::spawn(ex, dispose(page.connection, page.browser_context_id, page.target_id, limit, page.proxy)).detach();
  } catch (const std::exception&) {
  }
}

bool abandoned(OpenShared& shared) {
  std::lock_guard lock(shared.mu);
  return shared.abandoned;
}

boost::asio::awaitable<Result<Page, run::OpError>> open_steps(std::shared_ptr<OpenShared> shared,
                                                       std::shared_ptr<browser::CdpConnection> connection, spec::Viewport viewport,
                                                       std::vector<std::string> allowed_hosts,
                                                       std::shared_ptr<RunSlot> run, Timings timings) {
  auto ex = co_await boost::asio::this_coro::executor;
  OpenCleanup cleanup(ex, connection, timings.dispose_limit);
  auto& conn = *connection;
  const auto gave_up = [] { return run::OpError::error("browser: opening a page timed out"); };

  // The guard proxy comes first: the context is made with it, so no
  // connection of the context can go around the host guard.
  auto hosts = std::make_shared<const std::vector<std::string>>(std::move(allowed_hosts));
  // It serves the user the browser runs as, and no one else.
  ProxyOptions proxy_options;
  proxy_options.client_uid = browser::cdp::browser_user(conn);
  auto proxy = GuardProxy::start(ex, hosts, run, proxy_options);
  if (!proxy) co_return run::OpError::error(fmt::format("browser: {}", proxy.error()));
  cleanup.proxy_ = *proxy;

  json context_params{{"disposeOnDetach", true},
                      {"proxyBypassList", bypass_rules(*hosts)},
                      {"proxyServer", (*proxy)->server()}};
  auto context = co_await browser::cdp::send_command(conn, "Target.createBrowserContext"sv, std::move(context_params));
  if (!context) co_return browser_failure(context.error());
  cleanup.context_id_ = text_or_empty(*context, "/browserContextId");
  if (abandoned(*shared)) co_return gave_up();

  // Downloads of the context are refused (a page cannot write files) and the
  // page target is made, in one round trip; each answer is checked.
  std::vector<browser::CdpCommand> make;
  make.push_back({"Browser.setDownloadBehavior", json{{"behavior", "deny"}, {"browserContextId", cleanup.context_id_}}});
  make.push_back({"Target.createTarget", json{{"browserContextId", cleanup.context_id_},
                                              {"height", viewport.height},
                                              {"url", "about:blank"},
                                              {"width", viewport.width}}});
  auto made = co_await browser::cdp::send_commands(conn, std::move(make));
  if (made[1]) cleanup.target_id_ = text_or_empty(*made[1], "/targetId");
  for (const auto& answer : made)
    if (!answer) co_return browser_failure(answer.error());
  if (abandoned(*shared)) co_return gave_up();

  json attach_params{{"flatten", true}, {"targetId", cleanup.target_id_}};
  auto attach = co_await browser::cdp::send_command(conn, "Target.attachToTarget"sv, std::move(attach_params));
  if (!attach) co_return browser_failure(attach.error());
  cleanup.session_id_ = text_or_empty(*attach, "/sessionId");
  if (abandoned(*shared)) co_return gave_up();

  // The event queue and the loop come before the first page command, so no
  // event of the page session is missed and paused requests are answered.
  auto [sender, receiver] = browser::cdp::make_event_queue();
  browser::cdp::EventSender mark_sender = sender;
  browser::cdp::subscribe_session(conn, cleanup.session_id_, std::move(sender));
  cleanup.subscribed_ = true;

  Page page;
  page.session_id = cleanup.session_id_;
  page.browser_context_id = cleanup.context_id_;
  page.target_id = cleanup.target_id_;
  page.connection = connection;
  page.state = std::make_shared<PageState>();
  page.allowed_hosts = hosts;
  page.run_control = run->get();
  page.run_slot = run;
  page.proxy = cleanup.proxy_;
  page.event_loop = async::spawn(ex, event_loop(connection, page.target_id, std::move(receiver), page.state,
                                                page.allowed_hosts, run, page.browser_context_id, timings));
  page.event_loop.detach();
  page.mark_sender = std::move(mark_sender);

  // The preparation goes out in one batch: the browser handles a session's
  // commands in order, and every answer is in before the page is handed
  // over, so the interception is on before the page's first request. Last
  // come the reports of speculative loads, so that the hosts they name are
  // listed; a browser without them loses only the names.
  std::vector<browser::CdpCommand> steps = preparation_steps(viewport);
  steps.push_back({"Preload.enable", json::object()});
  auto answers = co_await browser::cdp::send_commands(conn, std::move(steps), page.session_id);
  for (std::size_t i = 0; i + 1 < answers.size(); ++i)
    if (!answers[i]) co_return browser_failure(answers[i].error());
  if (abandoned(*shared)) co_return gave_up();
  // The events the preparation caused (the lifecycle of about:blank among
  // them) came before its answers: the loop handles them before the page is
  // handed over, so that none of them is taken for the load of a later
  // navigation.
  co_await events_handled(page, timings.open_limit);
  if (abandoned(*shared)) co_return gave_up();
  cleanup.committed_ = true;
  co_return std::move(page);
}

// The task of one open: the steps, bounded as a last resort (a browser that
// never answers), then the hand-over of the page, or its disposal when the
// caller has gone.
boost::asio::awaitable<void> open_task(std::shared_ptr<OpenShared> shared, std::shared_ptr<browser::CdpConnection> connection,
                                       spec::Viewport viewport, std::vector<std::string> allowed_hosts,
                                       std::shared_ptr<RunSlot> run, Timings timings) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<Result<Page, run::OpError>> outcome;
  try {
    outcome = co_await async::with_timeout(
        timings.open_limit + timings.dispose_limit,
        open_steps(shared, connection, viewport, std::move(allowed_hosts), std::move(run), timings));
  } catch (const std::exception&) {
  }
  if (!outcome) outcome.emplace(run::OpError::error("browser: opening a page timed out"));
  std::unique_lock lock(shared->mu);
  if (!shared->abandoned) {
    shared->result = std::move(outcome);
    co_return;
  }
  lock.unlock();
  if (*outcome) discard(ex, std::move(**outcome), timings.dispose_limit);
}

// The caller's side: takes the page when the task has handed it over, and on
// leaving (also when cancelled) marks the open as abandoned and disposes of a
// page handed over too late.
class OpenClaim {
 public:
  OpenClaim(std::shared_ptr<OpenShared> shared, boost::asio::any_io_executor ex, std::chrono::milliseconds limit)
      : shared_(std::move(shared)), ex_(std::move(ex)), limit_(limit) {}
  OpenClaim(const OpenClaim&) = delete;
  OpenClaim& operator=(const OpenClaim&) = delete;
  ~OpenClaim() {
    std::optional<Result<Page, run::OpError>> late;
    {
      std::lock_guard lock(shared_->mu);
      shared_->abandoned = true;
      late = std::move(shared_->result);
      shared_->result.reset();
    }
    if (late && *late) discard(ex_, std::move(**late), limit_);
  }

  std::optional<Result<Page, run::OpError>> take() {
    std::lock_guard lock(shared_->mu);
    auto out = std::move(shared_->result);
    shared_->result.reset();
    return out;
  }

 private:
  std::shared_ptr<OpenShared> shared_;
  boost::asio::any_io_executor ex_;
  std::chrono::milliseconds limit_;
};

// An open that the caller can give up: see OpenShared.
boost::asio::awaitable<Result<Page, run::OpError>> open_for(std::shared_ptr<browser::CdpConnection> connection, spec::Viewport viewport,
                                                     std::vector<std::string> allowed_hosts,
                                                     std::shared_ptr<RunSlot> run, Timings timings) {
  if (auto fault = spec::viewport_fault(viewport)) co_return run::OpError::error("browser: " + *fault);
  if (!connection) co_return browser_failure(browser::CdpError::closed());
  auto ex = co_await boost::asio::this_coro::executor;
  auto shared = std::make_shared<OpenShared>();
  OpenClaim claim(shared, ex, timings.dispose_limit);
  auto task = async::spawn(
      ex, open_task(shared, std::move(connection), viewport, std::move(allowed_hosts), std::move(run), timings));
  task.detach();
  co_await async::with_timeout(timings.open_limit, task.wait());
  if (auto outcome = claim.take()) co_return std::move(*outcome);
  co_return run::OpError::error("browser: opening a page timed out");
}

}  // namespace

boost::asio::awaitable<Result<Page, run::OpError>> open_on(std::shared_ptr<browser::CdpConnection> connection, spec::Viewport viewport,
                                                    std::vector<std::string> allowed_hosts,
                                                    std::shared_ptr<run::RunControl> run_control, Timings timings) {
  co_return co_await open_for(std::move(connection), viewport, std::move(allowed_hosts),
                              std::make_shared<RunSlot>(std::move(run_control)), timings);
}

boost::asio::awaitable<Result<Page, run::OpError>> open(const browser::BrowserHandle& browser, spec::Viewport viewport,
                                                 std::vector<std::string> allowed_hosts,
                                                 std::shared_ptr<run::RunControl> run_control, Timings timings) {
  co_return co_await open_on(browser.connection(), viewport, std::move(allowed_hosts), std::move(run_control),
                             timings);
}

namespace {

// Waits until the guard proxy has decided every connection it took and has
// seen none for `quiet` since the later of `since` and its latest one, or
// until the deadline. Chromium's connections take real time: the run time's
// timers, which the proxy stamps its activity on.
boost::asio::awaitable<void> proxy_quiet(const GuardProxy& proxy, async::Clock::time_point since,
                                         std::chrono::milliseconds quiet, async::Clock::time_point deadline) {
  constexpr auto kDecisionPoll = std::chrono::milliseconds(5);
  for (;;) {
    const auto now = async::Clock::now();
    if (now >= deadline) co_return;
    if (proxy.undecided() > 0) {
      co_await async::sleep_until(std::min(now + kDecisionPoll, deadline));
      continue;
    }
    const auto until = std::max(proxy.last_activity(), since) + quiet;
    if (until <= now) co_return;
    co_await async::sleep_until(std::min(until, deadline));
  }
}

// Sends the page to about:blank and waits (until the deadline) for it to
// have left its document: true once the blank document has loaded.
boost::asio::awaitable<bool> leave_document(const Page& page, async::Clock::time_point deadline) {
  auto left = page.state->left.subscribe();
  std::vector<browser::CdpCommand> steps;
  steps.push_back({"Accessibility.disable", json::object()});
  steps.push_back({"DOM.disable", json::object()});
  steps.push_back({"Page.navigate", json{{"url", "about:blank"}}});
  auto answers = co_await async::with_deadline(
      deadline, browser::cdp::send_commands(*page.connection, std::move(steps), page.session_id));
  if (!answers || answers->size() != 3) co_return false;
  const auto& answer = answers->back();
  if (!answer || text_at(*answer, "/errorText")) co_return false;
  auto done = co_await async::with_deadline(deadline, left.wait_until([](bool value) { return value; }));
  co_return done.has_value() && page.state->left.get();
}

}  // namespace

boost::asio::awaitable<void> unload(const Page& page, Timings timings) {
  if (!page.connection || !page.state || page.state->unloaded.exchange(true)) co_return;
  if (browser::cdp::is_closed(*page.connection) || browser::cdp::is_unresponsive(*page.connection)) co_return;
  try {
    const auto deadline = async::Clock::now() + timings.unload_limit;
    // A page frozen for its refused requests is stopped and thawed before
    // it is asked to leave: a frozen page may not leave in time.
    auto at_rest = page.state->at_rest.subscribe();
    end_run(page);
    co_await async::with_deadline(std::min(deadline, async::Clock::now() + timings.unload_leave),
                                  at_rest.wait_until([](bool rest) { return rest; }));
    if (page.proxy && !page.state->crashed.load()) {
      // The page leaves its document with its session attached: what the
      // handlers send as it goes is paused by the request interception,
      // and judged, before the blank document loads. The target and its
      // context go with the close.
      if (co_await leave_document(page, std::min(deadline, async::Clock::now() + timings.unload_leave))) {
        co_await proxy_quiet(*page.proxy, async::Clock::now(), timings.unload_settle, deadline);
        co_return;
      }
    }
    // The page did not leave in time: its target goes, its context and
    // proxy stay, and what its handlers sent (a beacon the browser lets go
    // of after the page is gone) meets the proxy.
    json params{{"targetId", page.target_id}};
    co_await async::with_deadline(deadline,
                                  browser::cdp::send_command(*page.connection, "Target.closeTarget"sv, std::move(params)));
    if (!page.proxy || page.state->crashed.load()) co_return;
    // The session ends once the page's unload handlers have run; what they
    // sent (a beacon the browser lets go of tens of milliseconds later) has
    // yet to reach the proxy, which must then stay quiet a while. Every
    // connection it took must also be judged: a refused host is recorded
    // only once its request is read.
    auto detached = page.state->detached.subscribe();
    co_await async::with_deadline(std::min(deadline, async::Clock::now() + timings.unload_detach),
                                  detached.wait_until([](bool ended) { return ended; }));
    co_await proxy_quiet(*page.proxy, async::Clock::now(), timings.unload_quiet, deadline);
  } catch (const std::exception&) {
  }
}

boost::asio::awaitable<void> close(Page& page, Timings timings) {
  if (!page.connection) co_return;
  co_await unload(page, timings);
  browser::cdp::unsubscribe_session(*page.connection, page.session_id);
  // With its routes gone and its marks ended the event loop ends, and with
  // it what it still had to answer: the page is closing.
  page.mark_sender.reset();
  co_await dispose(page.connection, page.browser_context_id, page.target_id, timings.dispose_limit, page.proxy);
}

// ---- spare pages ---------------------------------------------------------------

struct SparePages::State {
  std::mutex mu;
  // The spare and what it was made for; or the one under way (its
  // generation is the latest).
  std::optional<Page> spare;
  std::weak_ptr<browser::CdpConnection> connection;
  const browser::CdpConnection* connection_id = nullptr;
  spec::Viewport viewport;
  std::vector<std::string> hosts;
  bool making = false;
  // Runs that found the spare (ready and sound) made for others.
  std::uint32_t passed_over = 0;
  std::uint64_t generation = 0;
  bool closed = false;
  std::uint64_t taken = 0;
  std::optional<boost::asio::any_io_executor> executor;

  bool made_for(const browser::CdpConnection* c, spec::Viewport v, const std::vector<std::string>& h) const {
    return connection_id == c && viewport == v && hosts == h;
  }
};

namespace {

// How many runs in a row may find the spare made for others before the next
// prepare replaces it.
constexpr std::uint32_t kPassedOverLimit = 2;

bool sound(const Page& page, const std::shared_ptr<browser::CdpConnection>& connection) {
  return page.connection && page.connection == connection && !browser::cdp::is_closed(*connection) &&
         !browser::cdp::is_unresponsive(*connection) && page.state && !page.state->crashed.load() &&
         !page.state->unloaded.load() && !page.state->detached.get();
}

// Disposes of a spare that is no longer wanted on its own task; without an
// executor (no spare was ever made) there is nothing to dispose of.
void drop_spare(const std::optional<boost::asio::any_io_executor>& ex, std::optional<Page> page,
                std::chrono::milliseconds limit) {
  if (!page) return;
  if (ex) {
    discard(*ex, std::move(*page), limit);
  } else if (page->connection) {
    browser::cdp::unsubscribe_session(*page->connection, page->session_id);
    if (page->proxy) page->proxy->stop();
  }
}

boost::asio::awaitable<void> make_spare(std::shared_ptr<SparePages::State> state, std::uint64_t generation,
                                        std::shared_ptr<browser::CdpConnection> connection, spec::Viewport viewport,
                                        std::vector<std::string> hosts, Timings timings) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::optional<Result<Page, run::OpError>> made;
  try {
    made.emplace(co_await open_for(connection, viewport, std::move(hosts), std::make_shared<RunSlot>(), timings));
  } catch (const std::exception&) {
  }
  std::optional<Page> unwanted;
  {
    std::lock_guard lock(state->mu);
    const bool latest = generation == state->generation && !state->closed;
    if (latest) state->making = false;
    if (made && *made) {
      if (latest) {
        state->spare.emplace(std::move(**made));
      } else {
        unwanted.emplace(std::move(**made));
      }
    }
  }
  if (unwanted) discard(ex, std::move(*unwanted), timings.dispose_limit);
}

}  // namespace

SparePages::SparePages(Timings timings) : timings_(timings), state_(std::make_shared<State>()) {}

std::shared_ptr<SparePages> SparePages::create(Timings timings) {
  return std::shared_ptr<SparePages>(new SparePages(timings));
}

SparePages::~SparePages() {
  std::optional<Page> spare;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    ++state_->generation;
    spare = std::move(state_->spare);
    state_->spare.reset();
  }
  // No task is started here (the executor may be gone by now): the routes
  // and the proxy end, the context ends with the browser.
  try {
    drop_spare(std::nullopt, std::move(spare), timings_.dispose_limit);
  } catch (const std::exception&) {
  }
}

std::optional<Page> SparePages::take(const std::shared_ptr<browser::CdpConnection>& connection, spec::Viewport viewport,
                                     const std::vector<std::string>& allowed_hosts,
                                     std::shared_ptr<run::RunControl> run_control) {
  std::optional<Page> unsound;
  std::optional<boost::asio::any_io_executor> ex;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->spare) return std::nullopt;
    if (sound(*state_->spare, state_->connection.lock())) {
      if (!connection || !state_->made_for(connection.get(), viewport, allowed_hosts)) {
        ++state_->passed_over;
        return std::nullopt;
      }
      Page page = std::move(*state_->spare);
      state_->spare.reset();
      ++state_->taken;
      page.run_control = run_control;
      page.run_slot->bind(std::move(run_control));
      return page;
    }
    unsound = std::move(state_->spare);
    state_->spare.reset();
    ex = state_->executor;
  }
  drop_spare(ex, std::move(unsound), timings_.dispose_limit);
  return std::nullopt;
}

void SparePages::prepare(const boost::asio::any_io_executor& ex, std::shared_ptr<browser::CdpConnection> connection,
                         spec::Viewport viewport, std::vector<std::string> allowed_hosts) {
  if (!connection || browser::cdp::is_closed(*connection) || browser::cdp::is_unresponsive(*connection)) return;
  std::optional<Page> replaced;
  std::optional<boost::asio::any_io_executor> old_ex;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    const bool same = state_->made_for(connection.get(), viewport, allowed_hosts);
    const bool kept = state_->making || (state_->spare && sound(*state_->spare, state_->connection.lock()));
    if (same && kept) return;
    // Another journey's spare stays until runs have passed it over: with
    // journeys of different hosts taking turns, replacing it after every run
    // would start a renderer that no run takes.
    if (!same && kept && state_->passed_over < kPassedOverLimit) return;
    replaced = std::move(state_->spare);
    state_->spare.reset();
    old_ex = state_->executor;
    state_->executor = ex;
    state_->connection = connection;
    state_->connection_id = connection.get();
    state_->viewport = viewport;
    state_->hosts = allowed_hosts;
    state_->making = true;
    state_->passed_over = 0;
    generation = ++state_->generation;
  }
  drop_spare(old_ex, std::move(replaced), timings_.dispose_limit);
  async::spawn(ex, make_spare(state_, generation, std::move(connection), viewport, std::move(allowed_hosts), timings_))
      .detach();
}

boost::asio::awaitable<void> SparePages::clear() {
  std::optional<Page> spare;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    ++state_->generation;
    state_->making = false;
    spare = std::move(state_->spare);
    state_->spare.reset();
  }
  if (!spare) co_return;
  if (spare->connection) browser::cdp::unsubscribe_session(*spare->connection, spare->session_id);
  co_await dispose(spare->connection, spare->browser_context_id, spare->target_id, timings_.dispose_limit,
                   spare->proxy);
}

bool SparePages::ready() const {
  std::lock_guard lock(state_->mu);
  return state_->spare.has_value();
}

std::uint64_t SparePages::taken() const {
  std::lock_guard lock(state_->mu);
  return state_->taken;
}

}  // namespace qn::page
