// The page's event loop: answers every paused request through the host
// guard, keeps the load state, sets up attached child targets, accepts
// dialogs and reports crashes. It never waits for the browser: each command
// it causes is sent by a detached task of its own.
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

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

boost::asio::awaitable<void> event_loop(std::shared_ptr<browser::CdpConnection> connection, std::string main_frame_id,
                                        browser::cdp::EventReceiver events, std::shared_ptr<PageState> state,
                                        std::shared_ptr<const std::vector<std::string>> allowed_hosts,
                                        std::shared_ptr<RunSlot> run, std::string browser_context_id,
                                        Timings timings) {
  if (!run) run = std::make_shared<RunSlot>();
  try {
    auto ex = co_await boost::asio::this_coro::executor;
    // Whether an unloading page's main frame has committed about:blank: its
    // next load is the end of leaving the old document.
    bool leaving = false;
    auto loaded = [&] {
      bump(*state);
      if (leaving) state->left.send(true);
    };
    while (auto event = co_await events.recv()) {
      const auto& method = event->method;
      const auto& params = event->params;
      if (method.empty()) {
        state->marks.modify([](std::uint64_t& n) { ++n; });
      } else if (method == "Fetch.requestPaused") {
        const json* rid = member_at(params, "/requestId");
        json request_id = rid ? *rid : json();
        const std::string* url_ptr = text_at(params, "/request/url");
        const std::string url = url_ptr ? *url_ptr : std::string();
        // A page that serves no run yet (a spare) loads nothing.
        const bool allowed = run->bound() && host_allowed(*allowed_hosts, url);
        const auto* type = text_at(params, "/resourceType");
        const bool main_navigation = type && *type == "Document" && is_main_frame_event(*event, main_frame_id);
        if (auto run_control = run->get(); !allowed && run_control) {
          if (main_navigation)
            run_control->set_failure(detail::run_error(
                fmt::format("host guard: navigation to {} is outside allowHosts ({})", host_of(url), url)));
          else
            run_control->add_blocked_host(host_of(url));
        }
        start_detached(ex, answer_paused_request(connection, event->session_id, std::move(request_id), allowed,
                                                 main_navigation));
      } else if (method == "Page.lifecycleEvent") {
        if (!is_main_frame_event(*event, main_frame_id)) continue;
        const auto* name = text_at(params, "/name");
        if (!name) continue;
        if (*name == "init") {
          state->loading.exchange(true);
        } else if (*name == "load") {
          state->loading.exchange(false);
          loaded();
        }
      } else if (method == "Page.loadEventFired") {
        loaded();
      } else if (method == "Page.frameNavigated") {
        const auto* frame = text_at(params, "/frame/id");
        const auto* url = text_at(params, "/frame/url");
        if (frame && *frame == main_frame_id && url && *url == "about:blank" && state->unloaded.load())
          leaving = true;
      } else if (method == "Page.frameStartedLoading") {
        if (is_main_frame_event(*event, main_frame_id)) state->loading.exchange(true);
      } else if (method == "Page.frameStoppedLoading") {
        if (is_main_frame_event(*event, main_frame_id)) state->loading.exchange(false);
      } else if (method == "Target.attachedToTarget") {
        const auto* child = text_at(params, "/sessionId");
        if (!child) continue;
        const auto* target = text_at(params, "/targetInfo/targetId");
        const auto* type = text_at(params, "/targetInfo/type");
        const auto* url = text_at(params, "/targetInfo/url");
        start_detached(ex, setup_attached_target(connection, *child, target ? *target : std::string(),
                                                 type ? *type : std::string(), url ? *url : std::string(),
                                                 run));
      } else if (method == "Target.detachedFromTarget") {
        // The end of the page's own session (a child's end names the child).
        const auto* ended = text_at(params, "/sessionId");
        if (ended && *ended == event->session_id) state->detached.send(true);
      } else if (method == "Inspector.targetCrashed" || method == "Target.targetCrashed") {
        state->crashed.exchange(true);
        if (auto run_control = run->get()) run_control->set_failure(detail::run_error("the page crashed"));
      } else if (method == "Preload.preloadingAttemptSourcesUpdated") {
        // Speculative loads the page asks for: another host's are never
        // made (the context's proxy makes them ineligible, and any
        // connection meets the proxy), and that host is named.
        const json* sources = member_at(params, "/preloadingAttemptSources");
        auto run_control = run->get();
        if (!sources || !sources->is_array() || !run_control) continue;
        for (const auto& source : *sources) {
          const auto* url = text_at(source, "/key/url");
          if (url && !host_allowed(*allowed_hosts, *url)) run_control->add_blocked_host(host_of(*url));
        }
      } else if (method == "Page.windowOpen") {
        // A new window: its address is judged like any request, and the
        // window is closed at once (its connections meet the context's guard
        // proxy until then).
        const auto* url = text_at(params, "/url");
        if (auto run_control = run->get(); url && !url->empty() && !host_allowed(*allowed_hosts, *url) && run_control)
          run_control->add_blocked_host(host_of(*url));
        if (!browser_context_id.empty())
          start_detached(ex, close_popups(connection, browser_context_id, main_frame_id, event->session_id,
                                          timings.popup_limit));
      } else if (method == "Page.javascriptDialogOpening") {
        start_detached(ex, accept_dialog(connection, event->session_id));
      }
    }
  } catch (const std::exception&) {
    // Cancelled with the run time; the references go with the frame.
  }
}

}  // namespace qn::page
