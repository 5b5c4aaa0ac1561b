// The app surface: opening an app through the desktop worker, one worker
// request (or a few) per operation, and how worker errors become operation
// errors.
#include <fmt/format.h>

#include <algorithm>

#include "core/async/timeout.hpp"
#include "core/base64.hpp"
#include "core/case_map.hpp"
#include "core/quoted.hpp"
#include "core/strict_json.hpp"
#include "surface/app.hpp"
#include "surface/internal.hpp"

namespace qn::surface {

using desktop::DesktopError;
using desktop::Element;
using desktop::Json;
using desktop::Query;
using desktop::Window;
using detail::another_target;
using detail::ElementAccess;
namespace client = desktop::client;
namespace op = desktop::op;

namespace {

using nlohmann::json;

// An answer of the wrong shape is treated as a worker problem, so it takes the same route through
// `desktop_failure` as errors the worker reports itself.
run::OpError unexpected_answer(const std::string& reader_text) {
  return apps::desktop_failure(DesktopError::worker("unexpected answer: " + reader_text));
}

// The value slot is named explicitly because nlohmann's json converts from and to many types,
// which makes an implicit construction of the Result easy to get ambiguous.
Result<json, run::OpError> json_ok(json value) {
  return Result<json, run::OpError>(boost::system::in_place_value, std::move(value));
}

// The plain-function entries of the client take the operation by value; the
// operation is built in a named variable first (see the client's notes on
// temporaries in co_await expressions).
boost::asio::awaitable<Result<Json, DesktopError>> send(const std::shared_ptr<client::DesktopClient>& worker,
                                                        desktop::Op op) {
  co_return co_await client::request(worker, std::move(op));
}

}  // namespace

// ---- the pure parts ------------------------------------------------------------------

namespace apps {

// The message is the same text either way; `fails_journey` decides only whether the operation
// counts as failed or as an error.
run::OpError desktop_failure(const DesktopError& error) {
  if (error.fails_journey()) return run::OpError::failed(error.operation_text());
  return run::OpError::error(error.operation_text());
}

Result<Query, run::OpError> to_query(const api::Selector& selector) {
  Query query;
  return std::visit(
      [&](const auto& kind) -> Result<Query, run::OpError> {
        using K = std::decay_t<decltype(kind)>;
        // The branch is picked at compile time for each selector kind. Fields a branch does not
        // set keep the defaults of `Query`. A kind added to the selector without a branch here
        // falls through to the browser-selector refusal.
        if constexpr (std::is_same_v<K, api::Selector::RoleName>) {
          query.role = kind.role;
          query.name = kind.name;
          return query;
        } else if constexpr (std::is_same_v<K, api::Selector::Text>) {
          query.text = kind.text;
          return query;
        } else if constexpr (std::is_same_v<K, api::Selector::Desktop>) {
          query.role = kind.role;
          query.name = kind.name;
          query.text = kind.text;
          query.automation_id = kind.automationId;
          query.class_name = kind.className;
          query.ocr = kind.ocr;
          query.window = kind.window;
          return query;
        } else {
          return run::OpError::error(
              fmt::format("{} is a browser selector; desktop journeys select by {{ role, name }}, {{ text }}, "
                          "{{ automationId }} or {{ ocr }}",
                          api::describe_selector(selector)));
        }
      },
      selector.value);
}

json describe_element(const Element& element, const api::Selector& selector) {
  json out = json::object();
  out["selector"] = surface::selector_value(selector);
  out["tag"] = element.class_name;
  out["role"] = element.role;
  out["name"] = element.name;
  // An element without a value shows its name as text: a button named "Save" gives text "Save" and
  // value null. A value that is present but empty stays empty, so "value" tells the two cases
  // apart.
  out["text"] = element.value ? *element.value : element.name;
  out["visible"] = element.visible;
  out["automationId"] = element.automation_id;
  out["value"] = element.value ? json(*element.value) : json(nullptr);
  out["enabled"] = element.enabled;
  out["window"] = element.window;
  return out;
}

bool title_matches(std::string_view title, std::string_view wanted) {
  // An empty `wanted` accepts any title, so `wait_window` then returns the first window it sees.
  // Otherwise "notepad" matches "Untitled - Notepad".
  if (wanted.empty()) return true;
  return unicode::to_lower(title).find(unicode::to_lower(wanted)) != std::string::npos;
}

std::string no_window_text(std::string_view wanted, const std::vector<std::string>& titles) {
  std::string open;
  for (const auto& t : titles) {
    if (!open.empty()) open += ", ";
    open += qn::quoted(t);
  }
  if (titles.empty()) open = "none";
  return fmt::format("no window titled {} appeared (open: {})", qn::quoted(wanted), open);
}

}  // namespace apps

// ---- opening ------------------------------------------------------------------------

OpTask<std::unique_ptr<AppSurface>> open_app(std::shared_ptr<client::DesktopClient> worker,
                                             std::shared_ptr<run::RunControl> control, std::string app_name,
                                             std::string context, std::optional<std::vector<std::string>> allowed) {
  // The name is passed as an lvalue because it is still needed for the surface built at the end;
  // the allow-list is not, so it is moved.
  desktop::Op open(std::in_place_type<op::Open>, app_name, context, std::move(allowed));
  auto answer = co_await client::request(worker, std::move(open));
  if (!answer) co_return apps::desktop_failure(answer.error());
  // The window record is read only to check the answer; its contents are not kept. A surface
  // therefore exists only after the worker has answered with a valid window.
  auto window = Window::from_value(*answer);
  if (!window) co_return unexpected_answer(window.error().text());
  co_return std::make_unique<AppSurface>(std::move(app_name), std::move(worker), std::move(control));
}

// The input operations below end here, so a worker failure is translated in one place and success
// carries no data.
OpTask<void> AppSurface::act(desktop::Op op) const {
  auto answer = co_await send(client_, std::move(op));
  if (!answer) co_return apps::desktop_failure(answer.error());
  co_return Result<void, run::OpError>();
}

// ---- elements -----------------------------------------------------------------------

std::optional<run::OpError> AppSurface::refused_before_lookup(const api::Selector&) const {
  // A browser selector is refused by the lookup (to_query), once the run is
  // known not to be over.
  return std::nullopt;
}

// Has three outcomes: an error for a refused selector, a worker failure or a malformed answer; an
// empty optional when nothing matches; and otherwise the element record, whose id later requests
// use.
OpTask<std::optional<LocatedElement>> AppSurface::lookup(const api::Selector& selector) const {
  auto query = apps::to_query(selector);
  if (!query) co_return query.error();
  desktop::Op find(std::in_place_type<op::Find>, std::move(*query));
  auto answer = co_await send(client_, std::move(find));
  if (!answer) co_return apps::desktop_failure(answer.error());
  // Finding nothing is a success with an empty result, not an error, so null is handled before the
  // answer is read as an element.
  if (answer->is_null()) co_return std::optional<LocatedElement>();
  auto element = Element::from_value(*answer);
  if (!element) co_return unexpected_answer(element.error().text());
  co_return std::optional<LocatedElement>(LocatedElement(std::move(*element)));
}

std::string_view AppSurface::state_name(WaitState state) const noexcept {
  // Only this state is worded differently for apps; the other states keep the names used for
  // pages.
  if (state == WaitState::attached) return "present";
  return page::as_str(state);
}

// The step is fixed by the timings; how long the last look took does not change it.
MonoTime::duration AppSurface::poll_step(const Timings& timings, MonoTime::duration) const noexcept {
  return timings.app_poll;
}

OpTask<json> AppSurface::describe(const LocatedElement& element, const api::Selector& selector,
                                  const SecretValues&) const {
  // Describes the record fetched by the earlier lookup, so the values are those of that moment. An
  // element that carries no app record is refused, here and in the input operations.
  const Element* record = ElementAccess::app(element);
  if (!record) co_return another_target();
  co_return json_ok(apps::describe_element(*record, selector));
}

std::string AppSurface::refused_field_text(std::string_view error, std::string_view shown, std::string_view tag,
                                           std::string_view role) const {
  // The role comes before the tag in the text, the reverse of the parameter order: role "button"
  // and tag "Button" give "matched a button (Button)". Doubled braces print as single ones.
  return fmt::format("{}: {} matched a {} ({}); select the field itself, e.g. {{ role: \"edit\", name: … }}", error,
                     shown, role, tag);
}

// ---- input ---------------------------------------------------------------------------

OpTask<void> AppSurface::click(const LocatedElement& element, std::uint32_t count) const {
  const Element* record = ElementAccess::app(element);
  if (!record) co_return another_target();
  op::Click click;
  // The worker is told which element by the id from the lookup; the selector is not resolved
  // again.
  click.element = record->id;
  click.count = count;
  desktop::Op request(click);
  co_return co_await act(std::move(request));
}

OpTask<void> AppSurface::click_at(double x, double y) const {
  op::ClickAt click;
  click.x = x;
  click.y = y;
  // A click at coordinates is always a single one, and the coordinates go to the worker unchanged.
  click.count = 1;
  desktop::Op request(click);
  co_return co_await act(std::move(request));
}

OpTask<void> AppSurface::drag(const LocatedElement& from, const LocatedElement& to) const {
  const Element* a = ElementAccess::app(from);
  const Element* b = ElementAccess::app(to);
  // Both ends are checked before anything is sent, so a drag with one unusable end never reaches
  // the worker.
  if (!a || !b) co_return another_target();
  op::Drag drag;
  drag.from = a->id;
  drag.to = b->id;
  desktop::Op request(drag);
  co_return co_await act(std::move(request));
}

OpTask<void> AppSurface::fill(const LocatedElement& element, std::string text) const {
  const Element* record = ElementAccess::app(element);
  if (!record) co_return another_target();
  op::Fill fill(record->id, std::move(text));
  desktop::Op request(std::move(fill));
  co_return co_await act(std::move(request));
}

OpTask<void> AppSurface::clear(const LocatedElement& element) const {
  const Element* record = ElementAccess::app(element);
  if (!record) co_return another_target();
  op::Clear clear;
  clear.element = record->id;
  desktop::Op request(clear);
  co_return co_await act(std::move(request));
}

OpTask<void> AppSurface::press(std::string key) const {
  // Names no element: the request holds just the key, as `type_text` sends just the text.
  op::Press press(std::move(key));
  desktop::Op request(std::move(press));
  co_return co_await act(std::move(request));
}

OpTask<void> AppSurface::type_text(std::string text) const {
  op::Type type(std::move(text));
  desktop::Op request(std::move(type));
  co_return co_await act(std::move(request));
}

// ---- reading, waiting, navigation ---------------------------------------------------------

OpTask<std::string> AppSurface::read_text(const std::optional<LocatedElement>& element,
                                          const SecretValues& secrets) const {
  op::ReadText read;
  // Without an element the request leaves its element field unset. With one, the element must
  // carry an app record, or the read is refused before any request.
  if (element) {
    const Element* record = ElementAccess::app(*element);
    if (!record) co_return another_target();
    read.element = record->id;
  }
  desktop::Op request(std::move(read));
  auto answer = co_await send(client_, std::move(request));
  if (!answer) co_return apps::desktop_failure(answer.error());
  // `get_ref` throws when the json holds another type, so the type is tested first and a mismatch
  // becomes an ordinary error. Masking is the last step, applied to the text just before it is
  // returned.
  if (!answer->is_string()) co_return unexpected_answer(strict_json::invalid_type(*answer, "a string"));
  co_return qn::mask_secrets(secrets, answer->get_ref<const std::string&>());
}

OpTask<std::string> AppSurface::wait_url(std::string, MonoTime, std::chrono::milliseconds) const {
  // Fails at once, without waiting or asking the worker, and points to the form that works for
  // desktop journeys.
  co_return run::OpError::error(
      "waitFor({ url }) is for browser journeys; desktop journeys wait for a window with waitFor({ window })");
}

// Polls the window list until a title matches, and returns the window's full title rather than the
// wanted part. The limit is tested after each look, so even an `until` already past gets one look.
// The sleep is not shortened to fit: with a limit of 1000 ms, a step of 400 ms and instant
// answers, it looks at 0, 400, 800 and 1200 ms, and a window appearing at 1100 is still found.
OpTask<std::string> AppSurface::wait_window(std::string wanted, MonoTime until,
                                            std::chrono::milliseconds step) const {
  run::RunControl& control = *control_;
  for (;;) {
    // Tested at the start of every round, so a run that ended during the sleep sends no further
    // request.
    if (control.is_over()) co_return run::OpError::aborted();
    auto windows = co_await client::call_windows(client_);
    if (!windows) co_return apps::desktop_failure(windows.error());
    // Rebuilt each round, so the failure text lists the windows of the last look only.
    std::vector<std::string> titles;
    for (const auto& w : *windows) {
      if (apps::title_matches(w.title, wanted)) co_return w.title;
      titles.push_back(w.title);
    }
    if (control.clock().now() >= until) {
      // The run may have ended while the worker was answering. Checking again makes that end count
      // as aborted instead of as a window that failed to appear.
      if (control.is_over()) co_return run::OpError::aborted();  // the run's own deadline
      co_return run::OpError::failed(apps::no_window_text(wanted, titles));
    }
    co_await control.clock().sleep_for(step);
  }
}

OpTask<void> AppSurface::navigate(std::string, Timings) const { co_return browser_only_error("app.navigate"); }

OpTask<void> AppSurface::settle(Timings timings) const {
  // A fixed pause on the run's clock; the worker is not asked whether the app has come to rest.
  co_await control_->clock().sleep_for(timings.app_settle);
  co_return Result<void, run::OpError>();
}

// ---- state and evidence ----------------------------------------------------------------------

boost::asio::awaitable<json> AppSurface::title() const {
  auto windows = co_await client::call_windows(client_);
  json out = json::object();
  out["app"] = app_name_;
  // The return type has no room for an error, so a worker failure and an empty window list both
  // give an empty title. With several windows the first one listed counts.
  out["title"] = windows && !windows->empty() ? windows->front().title : std::string();
  co_return out;
}

OpTask<json> AppSurface::snapshot() const {
  desktop::Op request(std::in_place_type<op::Snapshot>);
  auto answer = co_await send(client_, std::move(request));
  if (!answer) co_return apps::desktop_failure(answer.error());
  co_return json_ok(std::move(*answer));
}

OpTask<std::vector<std::uint8_t>> AppSurface::screenshot(std::optional<std::uint32_t> jpeg_quality) const {
  op::Screenshot shot;
  // The clamp has to come before the narrowing cast: 300 becomes 100, whereas casting it directly
  // to eight bits would give 44.
  if (jpeg_quality) shot.jpeg_quality = static_cast<std::uint8_t>(std::min<std::uint32_t>(*jpeg_quality, 100));
  desktop::Op request(std::move(shot));
  auto answer = co_await send(client_, std::move(request));
  if (!answer) co_return apps::desktop_failure(answer.error());
  auto image = desktop::Image::from_value(*answer);
  if (!image) co_return unexpected_answer(image.error().text());
  // A given quality means JPEG, none means PNG. An answer in the other format is an error, so
  // callers can rely on the type they asked for.
  const std::string_view wanted = jpeg_quality ? "image/jpeg" : "image/png";
  if (image->media_type != wanted)
    co_return run::OpError::error(fmt::format("screenshot: asked for {}, the worker sent {}", wanted, image->media_type));
  // Missing data gets a message of its own, separate from data that does not decode.
  if (image->data.empty()) co_return run::OpError::error("screenshot: the worker sent no image data");
  auto bytes = base64_decode(image->data);
  if (!bytes) co_return run::OpError::error("screenshot: " + bytes.error().message);
  co_return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// ---- liveness and the end ---------------------------------------------------------------------

bool AppSurface::gone() const noexcept { return !client_ || !client::worker_alive(*client_); }

// Answers true at once, without using the probe time or contacting the worker.
boost::asio::awaitable<bool> AppSurface::capture_timed_out(std::chrono::milliseconds) const { co_return true; }

boost::asio::awaitable<void> AppSurface::unload() const { co_return; }

// The only request in this code sent with a deadline, so closing does not wait on a silent worker
// beyond `close_limit`. The client stays held afterwards, and `gone` goes on reporting whether the
// worker is alive.
boost::asio::awaitable<void> AppSurface::close(Timings timings) {
  desktop::Op request(std::in_place_type<op::Close>);
  // A bound on the worker's answer: on the desktop client's own timers,
  // whatever clock the run has.
  const auto deadline = async::Clock::now() + timings.close_limit;
  // The answer, a worker failure or the end of the limit: all the same here.
  (void)co_await client::request(client_, std::move(request), deadline);
}

}  // namespace qn::surface
