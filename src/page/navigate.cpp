// Navigation, the waits of a page, and screenshots.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/async/timeout.hpp"
#include "core/base64.hpp"
#include "core/url.hpp"
#include "page/page.hpp"
#include "page/internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {

std::string_view as_str(WaitState s) noexcept {
  switch (s) {
    case WaitState::visible:
      return "visible";
    case WaitState::attached:
      return "attached";
    case WaitState::hidden:
      return "hidden";
  }
  return "visible";
}

namespace {

using nlohmann::json;

bool has_key(const json& v, const char* key) { return v.is_object() && v.contains(key); }

constexpr std::string_view kBarrierExpression = "new Promise((done) => setTimeout(done, 0))";

}  // namespace

std::string format_seconds(std::chrono::nanoseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  return fmt::format("{:.1f}s", seconds);
}

Clock& run_clock(const Page& page) noexcept {
  return page.run_control ? page.run_control->clock() : *system_clock();
}

boost::asio::awaitable<SignalOrSleep> wait_signal_or_sleep(async::WatchReceiver<std::uint64_t>& subscription,
                                                           Clock& clock, std::chrono::milliseconds pause) {
  if (subscription.has_changed()) {
    subscription.get_and_mark_seen();
    co_return SignalOrSleep::changed;
  }
  // A copy waits, so a change it takes as the pause wins is still unseen by
  // the subscription and counts at the next call.
  auto probe = subscription;
  auto changed = co_await within(clock, pause, probe.changed());
  if (subscription.has_changed()) {
    subscription.get_and_mark_seen();
    co_return SignalOrSleep::changed;
  }
  if (changed && !*changed) co_return SignalOrSleep::closed;
  co_return SignalOrSleep::slept;
}

bool resolves_without_base(std::string_view address) {
  Result<url::Url> alone = url::parse(address);
  if (!alone) return false;
  if (!url::is_special_scheme(alone->scheme)) return true;
  // "http:next" is relative to an http page; "http://host/" never is.
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  std::string rest;
  for (char c : address.substr(colon + 1)) {
    if (c == '\t' || c == '\n' || c == '\r') continue;  // the parser drops them
    rest.push_back(c);
    if (rest.size() == 2) break;
  }
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  return rest.size() == 2 && slash(rest[0]) && slash(rest[1]);
}

namespace {

// The address resolved as the page would: against its current URL, which is
// only read when the address could depend on it.
boost::asio::awaitable<Result<url::Url>> resolve_address(const Page& page, std::string_view address) {
  if (resolves_without_base(address)) co_return url::parse(address);
  auto base_text = co_await current_url(page);
  const std::string base = base_text ? *base_text : std::string();
  Result<url::Url> resolved = make_error("");
  if (auto base_url = url::parse(base)) resolved = url::parse(address, *base_url);
  if (!resolved) resolved = url::parse(address);
  co_return resolved;
}

}  // namespace

boost::asio::awaitable<Result<void, run::OpError>> navigate(const Page& page, std::string_view address, Timings timings) {
  Result<url::Url> resolved = co_await resolve_address(page, address);
  if (!resolved) co_return run::OpError::error(fmt::format("invalid URL {}: {}", address, resolved.error().message));
  const std::string href = resolved->href();

  if (!host_allowed(*page.allowed_hosts, href)) {
    page.run_control->set_failure(
        detail::run_error(fmt::format("host guard: navigation to {} is outside allowHosts", host_of(href))));
    co_return run::OpError::aborted();
  }

  auto subscription = page.state->load_signal.subscribe();
  page.state->loading.exchange(true);
  json params{{"url", href}};
  auto answer = co_await call(page, "Page.navigate"sv, std::move(params));
  if (!answer) {
    // No load follows a navigation the browser never took.
    page.state->loading.exchange(false);
    co_return answer.error();
  }
  if (const auto* error_text = text_at(*answer, "/errorText")) {
    page.state->loading.exchange(false);
    if (page.run_control->failure()) co_return run::OpError::aborted();
    co_return run::OpError::failed(fmt::format("navigation to {} failed: {}", href, *error_text));
  }
  if (!has_key(*answer, "loaderId")) {
    page.state->loading.exchange(false);
    co_return Result<void, run::OpError>();
  }
  for (;;) {
    if (page.run_control->is_over()) co_return run::OpError::aborted();
    switch (co_await wait_signal_or_sleep(subscription, run_clock(page), timings.wait_step)) {
      case SignalOrSleep::changed: co_return Result<void, run::OpError>();
      case SignalOrSleep::closed: co_return run::OpError::aborted();
      case SignalOrSleep::slept:
        break;
    }
  }
}

boost::asio::awaitable<void> input_barrier(const Page& page, std::chrono::milliseconds limit) {
  // The answer comes from the page's main thread after one turn of its task
  // queue: the input sent before has been handled, and a navigation it
  // started (at once or from a task it queued, as a form submission does)
  // has already told the event loop that the main frame loads. An error
  // answer (the document went away meanwhile) proves the same.
  json params{{"expression", kBarrierExpression}, {"awaitPromise", true}, {"returnByValue", true}};
  (void)co_await async::with_timeout(limit, detail::call_raw(page, "Runtime.evaluate"sv, std::move(params)));
}

boost::asio::awaitable<Result<void, run::OpError>> settle(const Page& page, Timings timings) {
  // A load ends the wait at once; the step catches a load that ends without
  // a load event (a stopped or failed one).
  auto loads = page.state->load_signal.subscribe();
  co_await input_barrier(page, timings.barrier_limit);
  Clock& clock = run_clock(page);
  while (page.state->loading.load()) {
    if (page.run_control->is_over()) co_return run::OpError::aborted();
    if (co_await wait_signal_or_sleep(loads, clock, timings.settle_step) == SignalOrSleep::closed)
      co_await clock.sleep_for(timings.settle_step);
  }
  co_return Result<void, run::OpError>();
}

boost::asio::awaitable<Held> stop_navigation(const Page& page, std::chrono::milliseconds limit) {
  // Sent whether or not the page is known to load: the load state can lag
  // (a late stop event of the document before clears it while the next
  // navigation is already in flight), and on a page at rest it is a no-op.
  if (!page.connection || !page.state) co_return Held::as_it_was;
  const auto until = async::Clock::now() + limit;
  try {
    (void)co_await async::with_timeout(limit, detail::call_raw(page, "Page.stopLoading"sv, json::object()));
    // A commit already under way goes through: its document is there once
    // the page no longer loads (the stopped one ends its load at once).
    while (page.state->loading.load() && async::Clock::now() < until) co_await async::sleep_for(std::chrono::milliseconds(20));
    if (page.state->loading.load()) co_return Held::as_it_was;
    // Once its load has ended, any document the parser saw has a root
    // element (the parser makes one for an empty answer too); one without
    // was cut off at its commit.
    const auto left = std::max(until - async::Clock::now(), async::Clock::duration(std::chrono::milliseconds(100)));
    json params{{"expression", "document.documentElement === null"}, {"returnByValue", true}};
    auto empty = co_await async::with_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                              detail::call_raw(page, "Runtime.evaluate"sv, std::move(params)));
    if (empty && *empty) {
      const json* value = member_at(**empty, "/result/value");
      if (value && *value == true) co_return Held::empty_document;
    }
  } catch (const std::exception&) {
  }
  co_return Held::as_it_was;
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>, run::OpError>> screenshot(const Page& page,
                                                                            std::optional<std::uint32_t> jpeg_quality) {
  json params = jpeg_quality ? json{{"format", "jpeg"}, {"quality", *jpeg_quality}} : json{{"format", "png"}};
  auto answer = co_await call(page, "Page.captureScreenshot"sv, std::move(params));
  if (!answer) co_return answer.error();
  const auto* data = text_at(*answer, "/data");
  if (!data || data->empty()) co_return run::OpError::error("screenshot: the browser sent no image data");
  auto bytes = base64_decode(*data);
  if (!bytes) co_return run::OpError::error("screenshot: " + bytes.error().message);
  co_return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace qn::page
