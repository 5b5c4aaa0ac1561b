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

constexpr std::string_view kBarrierExpression = "new Promise((done) => setTimeout(done, 0))";

}  // namespace

std::string format_seconds(std::chrono::nanoseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  return fmt::format("{:.1f}s", seconds);
}

const std::pair<std::string, std::uint64_t>* MainFrameLoads::find(std::string_view loader) const {
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it)
    if (it->first == loader) return &*it;
  return nullptr;
}

const std::pair<std::string, std::uint64_t>& MainFrameLoads::place(std::string_view loader) {
  if (const auto* known = find(loader)) return *known;
  recent_.emplace_back(std::string(loader), ++begun_);
  if (recent_.size() > kRemembered) recent_.pop_front();
  return recent_.back();
}

void MainFrameLoads::began(std::string_view loader) {
  std::lock_guard lock(lock_);
  if (!loader.empty()) place(loader);
}

void MainFrameLoads::loaded(std::string_view loader) {
  std::lock_guard lock(lock_);
  // A load whose beginning was never seen began last.
  if (!loader.empty()) ended_ = std::max(ended_, place(loader).second);
}

std::uint64_t MainFrameLoads::begun() const {
  std::lock_guard lock(lock_);
  return begun_;
}

bool MainFrameLoads::ended(std::string_view loader, std::uint64_t before) const {
  std::lock_guard lock(lock_);
  if (const auto* known = find(loader)) return ended_ >= known->second;
  const bool forgotten = !recent_.empty() && recent_.front().second > before + 1;
  return forgotten && ended_ > before;
}

boost::asio::awaitable<bool> events_handled(const Page& page, std::chrono::milliseconds limit) {
  if (!page.state || !page.mark_sender.valid()) co_return false;
  PageState& state = *page.state;
  auto passed = state.marks.subscribe();
  std::uint64_t number = 0;
  {
    std::lock_guard lock(state.mark_lock);
    if (!page.mark_sender.send(browser::CdpEvent{})) co_return false;
    number = ++state.marks_queued;
  }
  auto reached = co_await async::with_timeout(limit, passed.wait_until([number](std::uint64_t n) { return n >= number; }));
  co_return reached && *reached;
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
  const std::uint64_t before = page.state->loads.begun();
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
  const auto* loader = text_at(*answer, "/loaderId");
  if (!loader) {
    page.state->loading.exchange(false);
    co_return Result<void, run::OpError>();
  }
  // The wait ends at the load of this loader (or of a navigation that
  // replaced it), not at any load signal: the previous document's load can
  // still be on its way through the event loop.
  const std::string awaited = *loader;
  for (;;) {
    if (page.state->loads.ended(awaited, before)) co_return Result<void, run::OpError>();
    if (page.run_control->is_over()) co_return run::OpError::aborted();
    if (co_await wait_signal_or_sleep(subscription, run_clock(page), timings.wait_step) == SignalOrSleep::closed)
      co_return run::OpError::aborted();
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
  // The barrier's answer can overtake the events sent before it (the start
  // of a load among them): the loop handles those first.
  co_await events_handled(page, timings.barrier_limit);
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
