// The page surface: each operation is the page driver's, on the page this
// surface owns.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/quoted.hpp"
#include "surface/internal.hpp"
#include "surface/page.hpp"

using namespace std::string_view_literals;

namespace qn::surface {

using nlohmann::json;
using detail::another_target;
using detail::ElementAccess;

namespace {

// Builds a failure whose result is error, for navigate and its connection watcher to record in the
// RunControl.
run::RunFailure run_error(std::string message) {
  run::RunFailure f;
  f.message = std::move(message);
  f.result = run::RunResult::error;
  return f;
}

// Translates the surface's timings into the page driver's. Only these three fields are carried
// over, and the others keep the driver's defaults. The poll steps of locate are left out because
// poll_step applies them on this side.
page::Timings page_timings(const Timings& t) {
  page::Timings pt;
  pt.settle_step = t.page_settle_step;
  pt.wait_step = t.load_poll;
  pt.dispose_limit = t.close_limit;
  return pt;
}

// Ends the run with "browser connection closed" when the page's connection
// ends while a navigation waits for its load, so that the wait stops and the
// run's failure says why. Looks every `step` of the run's clock.
boost::asio::awaitable<void> watch_connection(std::shared_ptr<browser::CdpConnection> connection,
                                              std::shared_ptr<run::RunControl> control, std::chrono::milliseconds step) {
  try {
    // A normal return means the connection closed, and only then is the failure recorded. An abort
    // arrives as an exception and skips set_failure, so a navigation that ended leaves the run's
    // record alone. The shared pointers are taken by value, so the connection and the control stay
    // alive for as long as this coroutine does.
    co_await page::until_closed(std::move(connection), control->clock(), step);
    control->set_failure(run_error("browser connection closed"));
  } catch (const std::exception&) {
    // Aborted when the navigation ended.
  }
}

// json can be constructed from a great many types, so in_place_value states outright that the
// argument is the result's value and not its error.
Result<json, run::OpError> json_ok(json value) {
  return Result<json, run::OpError>(boost::system::in_place_value, std::move(value));
}

}  // namespace

// ---- elements -----------------------------------------------------------------------

std::optional<run::OpError> PageSurface::refused_before_lookup(const api::Selector& selector) const {
  // An empty optional lets find and locate go on to the lookup. A refusal is made from the
  // selector alone, without asking the page.
  if (!selector.is_desktop()) return std::nullopt;
  return run::OpError::error(
      fmt::format("{} is a desktop selector; browser journeys select by {{ role, name }}, {{ text }} or CSS",
                  api::describe_selector(selector)));
}

OpTask<std::optional<LocatedElement>> PageSurface::lookup(const api::Selector& selector) const {
  auto found = co_await page::query(page_, selector);
  // Keeps three outcomes apart: a driver error, a successful look with no match (an empty
  // optional), and a match. In `**found` the first star opens the Result and the second the
  // optional.
  if (!found) co_return found.error();
  if (!*found) co_return std::optional<LocatedElement>();
  co_return std::optional<LocatedElement>(LocatedElement(std::move(**found)));
}

std::string_view PageSurface::state_name(WaitState state) const noexcept { return page::as_str(state); }

MonoTime::duration PageSurface::poll_step(const Timings& timings, MonoTime::duration look) const noexcept {
  // With the default limits of 20 and 100 ms, a look of 5 ms gives 10, raised to 20; one of 30 ms
  // gives 60; one of 80 ms gives 160, lowered to 100. std::clamp requires page_poll_min to be no
  // greater than page_poll, so anyone changing the timings must keep that order.
  return std::clamp<MonoTime::duration>(2 * look, timings.page_poll_min, timings.page_poll);
}

OpTask<json> PageSurface::describe(const LocatedElement& element, const api::Selector& selector,
                                   const SecretValues& secrets) const {
  const page::PageElement* handle = ElementAccess::page(element);
  // The handle is null when the element came from an app. The same check opens the other element
  // operations here, so a foreign element is refused before the driver is called.
  if (!handle) co_return another_target();
  auto described = co_await page::describe(page_, handle->object_id, secrets);
  if (!described) co_return described.error();
  json out = std::move(*described);
  // These two are written after the driver's description and replace members of the same name. The
  // visibility is the one recorded by the lookup and is not asked for again.
  out["selector"] = selector_value(selector);
  out["visible"] = handle->visible;
  co_return json_ok(std::move(out));
}

// The tag and role come from explain_refused_field, which passes "?" and "none" when it could not
// learn them. The text then reads `matched a <?> (role none)`.
std::string PageSurface::refused_field_text(std::string_view error, std::string_view shown, std::string_view tag,
                                            std::string_view role) const {
  return fmt::format("{}: {} matched a <{}> (role {}); select the field itself, e.g. {{ role: \"textbox\", name: … }}",
                     error, shown, tag, role);
}

// ---- input ---------------------------------------------------------------------------

OpTask<void> PageSurface::click(const LocatedElement& element, std::uint32_t count) const {
  const page::PageElement* handle = ElementAccess::page(element);
  if (!handle) co_return another_target();
  co_return co_await page::click_element(page_, handle->object_id, count);
}

OpTask<void> PageSurface::click_at(double x, double y) const { co_return co_await page::click_point(page_, x, y, 1); }

OpTask<void> PageSurface::drag(const LocatedElement& from, const LocatedElement& to) const {
  const page::PageElement* a = ElementAccess::page(from);
  const page::PageElement* b = ElementAccess::page(to);
  // Both elements are checked before the guard exists, so a mismatch neither presses nor releases
  // a button.
  if (!a || !b) co_return another_target();
  auto ex = co_await boost::asio::this_coro::executor;
  // Armed before the drag starts, so that the button is released on both early exits: the error
  // return below and the destruction of this coroutine while it is suspended in the drag.
  auto guard = page::ReleaseGuard::mouse_up(ex, page_);
  auto done = co_await page::drag(page_, a->object_id, b->object_id);
  if (!done) co_return done.error();
  // A successful drag has already released the button, so the guard must not send a second
  // release.
  guard.disarm();
  co_return Result<void, run::OpError>();
}

OpTask<void> PageSurface::fill(const LocatedElement& element, std::string text) const {
  const page::PageElement* handle = ElementAccess::page(element);
  if (!handle) co_return another_target();
  co_return co_await page::fill(page_, handle->object_id, text);
}

OpTask<void> PageSurface::clear(const LocatedElement& element) const {
  const page::PageElement* handle = ElementAccess::page(element);
  if (!handle) co_return another_target();
  co_return co_await page::clear(page_, handle->object_id);
}

OpTask<void> PageSurface::press(std::string key) const {
  // Parsing first refuses an unknown chord before any key goes down. The parsed chord is what the
  // guard needs to know which keys to release, while page::press takes the original text.
  auto chord = page::parse_key(key);
  if (!chord) co_return run::OpError::error(fmt::format("unknown key {}", qn::quoted(key)));
  auto ex = co_await boost::asio::this_coro::executor;
  // Works as in drag: the guard releases the chord if the press fails or is dropped midway, and is
  // disarmed once the press has completed.
  auto guard = page::ReleaseGuard::key_up(ex, page_, *chord);
  auto done = co_await page::press(page_, key);
  if (!done) co_return done.error();
  guard.disarm();
  co_return Result<void, run::OpError>();
}

OpTask<void> PageSurface::type_text(std::string text) const { co_return co_await page::type_text(page_, text); }

// ---- reading, waiting, navigation ---------------------------------------------------------

OpTask<std::string> PageSurface::read_text(const std::optional<LocatedElement>& element,
                                           const SecretValues& secrets) const {
  // Stays empty when no element is given, which makes the driver read the whole page.
  std::optional<std::string> object_id;
  if (element) {
    const page::PageElement* handle = ElementAccess::page(*element);
    if (!handle) co_return another_target();
    object_id = handle->object_id;
  }
  co_return co_await page::read_text(page_, std::move(object_id), secrets);
}

OpTask<std::string> PageSurface::wait_url(std::string wanted, MonoTime until,
                                          std::chrono::milliseconds step) const {
  run::RunControl& control = *page_.run_control;
  // The URL is compared before the time is checked, so a match counts even if `until` passed
  // during the read, and a wait begins with at least one look unless the run is over. The pause is
  // not shortened to the time left: with 30 ms remaining and a step of 100 ms, the last look comes
  // about 70 ms late.
  for (;;) {
    if (control.is_over()) co_return run::OpError::aborted();
    auto url = co_await page::current_url(page_);
    if (!url) co_return url.error();
    // A plain, case-sensitive substring test. An empty `wanted` is found at position 0 and so
    // matches whatever URL the page has.
    if (url->find(wanted) != std::string::npos) co_return std::move(*url);
    if (control.clock().now() >= until) {
      if (control.is_over()) co_return run::OpError::aborted();  // the run's own deadline
      co_return run::OpError::failed(fmt::format("the URL did not match {} (at {})", qn::quoted(wanted), *url));
    }
    co_await control.clock().sleep_for(step);
  }
}

OpTask<std::string> PageSurface::wait_window(std::string, MonoTime, std::chrono::milliseconds) const {
  co_return desktop_only_error("waitFor({ window })");
}

OpTask<void> PageSurface::navigate(std::string address, Timings timings) const {
  const std::shared_ptr<run::RunControl>& control = page_.run_control;
  auto ex = co_await boost::asio::this_coro::executor;
  // Started before the navigation so that a connection lost at any point of it is noticed. The
  // watcher receives its own copies of the shared pointers and looks every load_poll.
  auto watcher = async::spawn(ex, watch_connection(page_.connection, control, timings.load_poll));
  auto outcome = co_await page::navigate(page_, address, page_timings(timings));
  // The watcher must stop with the navigation. Left running, it would record a later, ordinary
  // close of the connection as a failure of the run.
  watcher.abort();
  // Covers the gap between two looks of the watcher: with a step of 100 ms the load wait can end
  // before the closed connection is seen. The check on failure() keeps a cause that is already
  // recorded, such as the run's own deadline.
  if (!outcome && outcome.error().kind == run::OpError::Kind::Aborted && !control->failure()) {
    // The load signal ended without a load: the page's browser is gone. The
    // run must not look as if it could go on.
    control->set_failure(run_error("browser connection closed"));
  }
  co_return outcome;
}

OpTask<void> PageSurface::settle(Timings timings) const { co_return co_await page::settle(page_, page_timings(timings)); }

boost::asio::awaitable<std::optional<std::string>> PageSurface::hold_still(std::chrono::milliseconds limit) const {
  const page::Held held = co_await page::stop_navigation(page_, limit);
  // Only an empty document gives a reason. Whatever else stop_navigation reports leaves the
  // optional empty, meaning a screenshot may be tried.
  std::optional<std::string> undrawn;
  if (held == page::Held::empty_document)
    undrawn = "the page's navigation was stopped as it committed and left an empty document, which draws nothing";
  co_return undrawn;
}

// ---- state and evidence ----------------------------------------------------------------------

boost::asio::awaitable<json> PageSurface::title() const {
  // The two reads are independent, and a failure of either is replaced by its placeholder ("" or
  // null) instead of being returned. The evidence therefore keeps whichever half could be read.
  auto url = co_await page::current_url(page_);
  auto title = co_await page::evaluate(page_, "document.title"sv);
  json out = json::object();
  out["url"] = url ? *url : std::string();
  out["title"] = title ? std::move(*title) : json(nullptr);
  co_return out;
}

OpTask<json> PageSurface::snapshot() const { co_return co_await page::snapshot(page_); }

OpTask<std::vector<std::uint8_t>> PageSurface::screenshot(std::optional<std::uint32_t> jpeg_quality) const {
  // The page driver refuses an answer without image data itself.
  co_return co_await page::screenshot(page_, jpeg_quality);
}

// ---- liveness and the end ---------------------------------------------------------------------

bool PageSurface::gone() const noexcept { return page::is_gone(page_); }

bool PageSurface::answers_captures() const noexcept { return !page::refuses_captures(page_); }

bool PageSurface::frozen() const noexcept { return page::browser_frozen(page_); }

boost::asio::awaitable<bool> PageSurface::capture_timed_out(std::chrono::milliseconds probe) const {
  co_return co_await page::mark_unresponsive(page_, probe);
}

void PageSurface::end_run() const { page::end_run(page_); }

boost::asio::awaitable<void> PageSurface::unload() const {
  // unload takes no timings from its caller, so the driver's defaults apply here, unlike in
  // navigate, settle and close.
  page::Timings unload_timings;
  co_await page::unload(page_, unload_timings);
}

// close_limit is used twice: as the driver's dispose_limit through page_timings and as the bound
// around the whole close. The result of the wait is discarded, so running out of time is not
// reported to the caller.
boost::asio::awaitable<void> PageSurface::close(Timings timings) {
  // page::close leaves the session, then closes the target and disposes of
  // the context whatever the target's close gave, both within the limit.
  co_await async::with_timeout(timings.close_limit, page::close(page_, page_timings(timings)));
  // Comes last, so that the event loop is still running while the driver closes the page.
  page_.event_loop.abort();
}

// ---- opening -----------------------------------------------------------------------------------

OpTask<std::unique_ptr<PageSurface>> open_page(const browser::BrowserHandle& browser, spec::Viewport viewport,
                                               std::vector<std::string> allowed_hosts,
                                               std::shared_ptr<run::RunControl> control,
                                               std::chrono::milliseconds open_limit,
                                               std::shared_ptr<page::SparePages> spares) {
  if (spares) {
    // The hosts and the control are passed without std::move because take may come back empty, and
    // page::open below then needs both. open_limit plays no part when a spare page is used.
    std::optional<page::Page> spare = spares->take(browser.connection(), viewport, allowed_hosts, control);
    if (spare) co_return std::make_unique<PageSurface>(std::move(*spare));
  }
  page::Timings timings;
  // Only the opening limit comes from the caller; the other driver timings keep their defaults.
  timings.open_limit = open_limit;
  auto opened = co_await page::open(browser, viewport, std::move(allowed_hosts), std::move(control), timings);
  if (!opened) co_return opened.error();
  co_return std::make_unique<PageSurface>(std::move(*opened));
}

}  // namespace qn::surface
