// Opening and closing a page: a browser context of its own, one page target
// in it, a flat session attached to the target, the event loop, and the
// preparation of the tab.
#include <boost/asio/this_coro.hpp>

#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "journey/browser.hpp"
#include "journey/page.hpp"
#include "journey/page_internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {
namespace {

using nlohmann::json;

// Matches every URL at the request stage, so each request of the page pauses before it is sent and
// waits for an answer from the event loop.
json interception_patterns() {
  return json::array({json{{"requestStage", "Request"}, {"urlPattern", "*"}}});
}

// The commands that prepare an attached page, in order.
std::vector<std::pair<std::string, json>> preparation_steps(Viewport viewport) {
  // Auto-attach with `flatten` gives child targets sessions on this same connection, and
  // `waitForDebuggerOnStart` holds each new child until it is told to run. A scale factor of 1
  // makes one CSS pixel one device pixel.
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

// Gives an empty text instead of throwing when the answer is null, lacks the key or holds another
// type; OpenCleanup and `dispose` read an empty id as nothing to remove.
std::string text_member(const json& answer, const char* key) {
  if (answer.is_object()) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Closes a target and disposes of its browser context, each bounded; nothing
// is reported. Runs as a detached task.
boost::asio::awaitable<void> dispose(std::shared_ptr<CdpConnection> connection, std::string context_id,
                                     std::string target_id, std::chrono::milliseconds limit) {
  try {
    // One deadline covers both commands: with a limit of 5 s, a close that takes 4 s leaves 1 s
    // for the context. The outcome of the first is not looked at, so a target that fails to close
    // does not keep the context from being disposed of.
    const auto deadline = async::Clock::now() + limit;
    if (!target_id.empty()) {
      json params{{"targetId", target_id}};
      co_await async::with_deadline(deadline,
                                    cdp::send_command(*connection, "Target.closeTarget"sv, std::move(params)));
    }
    if (!context_id.empty()) {
      json params{{"browserContextId", context_id}};
      co_await async::with_deadline(
          deadline, cdp::send_command(*connection, "Target.disposeBrowserContext"sv, std::move(params)));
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
  OpenCleanup(boost::asio::any_io_executor ex, std::shared_ptr<CdpConnection> connection,
              std::chrono::milliseconds limit)
      : ex_(std::move(ex)), connection_(std::move(connection)), limit_(limit) {}
  // A copy would dispose of the same context and target a second time.
  OpenCleanup(const OpenCleanup&) = delete;
  OpenCleanup& operator=(const OpenCleanup&) = delete;
  // Runs on an early return and also when the coroutine is dropped while it waits, as at the time
  // limit. A destructor cannot await, hence the detached task, which gets its own copies of the
  // ids and of the connection pointer.
  ~OpenCleanup() {
    if (committed_) return;
    // The routes hold the senders of the page's queue, so removing them lets the event loop's
    // receiver see the end.
    if (subscribed_) cdp::unsubscribe_session(*connection_, session_id_);
    if (context_id_.empty() && target_id_.empty()) return;
    log::debug("qn_journey::page", "disposing of a page whose open did not complete",
               {{"context", context_id_}, {"target", target_id_}});
    // Starting the task may throw, and an exception leaving a destructor would end the process.
    try {
      async::spawn(ex_, dispose(connection_, context_id_, target_id_, limit_)).detach();
    } catch (const std::exception&) {
    }
  }

  // `open_steps` fills each id as soon as its command has answered, before the next wait, so the
  // destructor knows what exists wherever the open stops.
  std::string context_id_;
  std::string target_id_;
  std::string session_id_;
  bool subscribed_ = false;
  // Set once the page is complete; from then on the destructor does nothing and the Page's holder
  // must dispose of it through `close`.
  bool committed_ = false;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<CdpConnection> connection_;
  std::chrono::milliseconds limit_;
};

boost::asio::awaitable<OpResult<Page>> open_steps(std::shared_ptr<CdpConnection> connection, Viewport viewport,
                                                  std::vector<std::string> allowed_hosts,
                                                  std::shared_ptr<RunControl> run_control, Timings timings) {
  auto ex = co_await boost::asio::this_coro::executor;
  OpenCleanup cleanup(ex, connection, timings.dispose_limit);
  auto& conn = *connection;

  // With `disposeOnDetach` the browser itself drops the context when this connection goes away,
  // which covers the case where no dispose command can be sent any more.
  json context_params{{"disposeOnDetach", true}};
  auto context = co_await cdp::send_command(conn, "Target.createBrowserContext"sv, std::move(context_params));
  if (!context) co_return browser_failure(context.error());
  cleanup.context_id_ = text_member(*context, "browserContextId");

  // The target starts on about:blank so that nothing is fetched before interception is switched on
  // by the preparation steps.
  json target_params{{"browserContextId", cleanup.context_id_},
                     {"height", viewport.height},
                     {"url", "about:blank"},
                     {"width", viewport.width}};
  auto target = co_await cdp::send_command(conn, "Target.createTarget"sv, std::move(target_params));
  if (!target) co_return browser_failure(target.error());
  cleanup.target_id_ = text_member(*target, "targetId");

  json attach_params{{"flatten", true}, {"targetId", cleanup.target_id_}};
  auto attach = co_await cdp::send_command(conn, "Target.attachToTarget"sv, std::move(attach_params));
  if (!attach) co_return browser_failure(attach.error());
  cleanup.session_id_ = text_member(*attach, "sessionId");

  // The event queue and the loop come before the first page command, so no
  // event of the page session is missed and paused requests are answered.
  auto [sender, receiver] = cdp::make_event_queue();
  // The sender is moved, so this function keeps no copy that would hold the queue open after the
  // session is unsubscribed.
  cdp::subscribe_session(conn, cleanup.session_id_, std::move(sender));
  cleanup.subscribed_ = true;

  Page page;
  page.session_id = cleanup.session_id_;
  page.browser_context_id = cleanup.context_id_;
  page.target_id = cleanup.target_id_;
  page.connection = connection;
  page.state = std::make_shared<PageState>();
  page.allowed_hosts = std::make_shared<const std::vector<std::string>>(std::move(allowed_hosts));
  page.run_control = std::move(run_control);
  // The loop shares the state, host list and run control with the Page through shared pointers, so
  // these must be set before this line. `run_control` was moved into the page above and is
  // therefore taken from there.
  page.event_loop = async::spawn(ex, event_loop(connection, page.target_id, std::move(receiver), page.state,
                                                page.allowed_hosts, page.run_control));
  page.event_loop.detach();

  // The commands go out one at a time, each after the answer to the one before. The first failure
  // returns, and `cleanup` then ends the event queue and removes the tab.
  for (const auto& [method, params] : preparation_steps(viewport)) {
    auto answer = co_await cdp::send_command(conn, method, params, page.session_id);
    if (!answer) co_return browser_failure(answer.error());
  }
  cleanup.committed_ = true;
  co_return std::move(page);
}

}  // namespace

boost::asio::awaitable<OpResult<Page>> open_on(std::shared_ptr<CdpConnection> connection, Viewport viewport,
                                               std::vector<std::string> allowed_hosts,
                                               std::shared_ptr<RunControl> run_control, Timings timings) {
  if (!connection) co_return browser_failure(CdpError::closed());
  // The steps store their result here, so that a page completed just as the
  // time ran out is still disposed of.
  auto result = std::make_shared<std::optional<OpResult<Page>>>();
  // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
  // all it uses and depends on no local of the caller.
  auto steps = [](std::shared_ptr<std::optional<OpResult<Page>>> out, std::shared_ptr<CdpConnection> c, Viewport v,
                  std::vector<std::string> hosts, std::shared_ptr<RunControl> rc,
                  Timings t) -> boost::asio::awaitable<void> {
    out->emplace(co_await open_steps(std::move(c), v, std::move(hosts), std::move(rc), t));
  };
  const bool finished = co_await async::with_timeout(
      timings.open_limit,
      steps(result, connection, viewport, std::move(allowed_hosts), std::move(run_control), timings));
  // Finishing in time does not mean success: an error from `open_steps` is handed on here as well.
  if (finished && *result) co_return std::move(**result);
  // A page stored here has already been committed, so OpenCleanup no longer acts for it; its
  // route, target and context are removed by hand. The disposal is detached so that the caller
  // gets the timeout error without waiting for it.
  if (*result && (*result)->has_value()) {
    Page late = std::move(***result);
    cdp::unsubscribe_session(*connection, late.session_id);
    auto ex = co_await boost::asio::this_coro::executor;
    async::spawn(ex, dispose(connection, late.browser_context_id, late.target_id, timings.dispose_limit)).detach();
  }
  co_return OpError::error("browser: opening a page timed out");
}

boost::asio::awaitable<OpResult<Page>> open(const BrowserHandle& browser, Viewport viewport,
                                            std::vector<std::string> allowed_hosts,
                                            std::shared_ptr<RunControl> run_control, Timings timings) {
  co_return co_await open_on(browser.connection(), viewport, std::move(allowed_hosts), std::move(run_control),
                             timings);
}

// Unsubscribing comes first, so events caused by the closing itself no longer reach the page's
// queue. Unlike the cleanup of a failed open, this waits for the disposal, up to `dispose_limit`.
// A Page without a connection is left alone.
boost::asio::awaitable<void> close(Page& page, Timings timings) {
  if (!page.connection) co_return;
  cdp::unsubscribe_session(*page.connection, page.session_id);
  co_await dispose(page.connection, page.browser_context_id, page.target_id, timings.dispose_limit);
}

}  // namespace qn::page
