// The operations of the journey API on a run's surface: element lookups,
// the element actions, waits, navigation, snapshots and screenshots, and
// the end of a step with its evidence.
#include "runner/ops.hpp"

#include "api/operations.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/float_text.hpp"
#include "core/log.hpp"
#include "core/quoted.hpp"
#include "desktop/client.hpp"
#include "browser/cdp.hpp"
#include "run/control.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

using namespace std::string_view_literals;

namespace qn::runner {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

Result<json, run::OpError> ok(json value) { return Result<json, run::OpError>(boost::system::in_place_value, std::move(value)); }

const SecretValues& secrets_of(const OpContext& ctx) { return ctx.recorder.plan->secrets.values; }

run::RunControl& control_of(const OpContext& ctx) { return *ctx.recorder.control; }

run::OpError another_target() { return run::OpError::error("element of another target"); }

run::OpError not_in_api(std::string_view op) {
  return run::OpError::error(fmt::format("app.{} is not part of the journey API", op));
}

// Page source of readText: the element's value or visible text, whole; the
// cut to 65536 UTF-16 units is made after masking, so that no prefix of a
// secret value survives it.
constexpr std::string_view kReadTextFunction = R"JS(function () {
  const el = this.nodeType === 1 ? this : this.parentElement;
  if (!el) return { t: '', c: false };
  if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA')
    return { t: el.type === 'password' ? '' : String(el.value), c: false };
  return { t: el.innerText || el.textContent || '', c: true };
})JS";
constexpr std::string_view kBodyText = "document.body ? document.body.innerText : ''";
constexpr std::size_t kReadTextUnits = 65536;

// Sends a release (a key up, a mouse button up) should the action that
// pressed it end without doing so itself: failed, or dropped at the run's
// deadline. The release goes out on a task of its own, bounded by 2 s.
class ReleaseGuard {
 public:
  ReleaseGuard(boost::asio::any_io_executor ex, const page::Page& page, json params)
      : ex_(std::move(ex)), connection_(page.connection), session_(page.session_id), params_(std::move(params)) {}
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() {
    if (!armed_ || !connection_) return;
    try {
      async::spawn(ex_, release(connection_, params_, session_)).detach();
    } catch (...) {
    }
  }
  void disarm() noexcept { armed_ = false; }

 private:
  static boost::asio::awaitable<void> release(std::shared_ptr<browser::CdpConnection> connection, json params,
                                              std::string session) {
    try {
      const bool key = params.value("type", "") == "keyUp";
      const std::string_view method = key ? "Input.dispatchKeyEvent"sv : "Input.dispatchMouseEvent"sv;
      std::optional<std::string> sid(std::move(session));
      co_await async::with_timeout(std::chrono::seconds(2),
                                   browser::cdp::send_command(*connection, method, std::move(params), std::move(sid)));
    } catch (...) {
    }
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<browser::CdpConnection> connection_;
  std::string session_;
  json params_;
  bool armed_ = true;
};

// One worker request whose answer the action drops.
boost::asio::awaitable<Result<void, run::OpError>> app_request(const surface::DesktopApp& app, desktop::Op op) {
  auto answer = co_await desktop::client::request(app.desktop_client, std::move(op));
  if (!answer) co_return surface::apps::desktop_failure(answer.error());
  co_return Result<void, run::OpError>();
}

boost::asio::awaitable<Result<json, run::OpError>> settled_null(const surface::Surface& surface) {
  auto settled = co_await surface::settle(surface);
  if (!settled) co_return settled.error();
  co_return ok(json(nullptr));
}

// ---- element actions ---------------------------------------------------------

boost::asio::awaitable<Result<json, run::OpError>> op_find(OpContext ctx, Args args) {
  auto selector = selector_arg(args, 0);
  if (!selector) co_return selector.error();
  if (ctx.surface.is_page() && selector->is_desktop())
    co_return run::OpError::error(
        fmt::format("{} is a desktop selector; browser journeys select by {{ role, name }}, {{ text }} or CSS",
                    api::describe_selector(*selector)));
  auto found = co_await surface::find(ctx.surface, *selector);
  if (!found) co_return found.error();
  if (!*found) co_return ok(json(nullptr));
  co_return co_await surface::describe_element(ctx.surface, std::move(**found), *selector, secrets_of(ctx));
}

boost::asio::awaitable<Result<json, run::OpError>> op_click(OpContext ctx, Args args) {
  auto selector = selector_arg(args, 0);
  if (!selector) co_return selector.error();
  static constexpr std::array<std::string_view, 1> kAllowed{"count"};
  auto options = check_options(args, kAllowed);
  if (!options) co_return options.error();
  const std::uint32_t count = click_count(*options);
  auto element = co_await locate(ctx, *selector);
  if (!element) co_return element.error();
  if (const qn::page::Page* page = ctx.surface.page()) {
    const auto* pe = std::get_if<page::PageElement>(&element->value);
    if (!pe) co_return another_target();
    auto done = co_await page::click_element(*page, pe->object_id, count);
    if (!done) co_return done.error();
  } else {
    const auto* de = std::get_if<desktop::Element>(&element->value);
    if (!de) co_return another_target();
    desktop::op::Click click;
    click.element = de->id;
    click.count = count;
    desktop::Op op(click);
    auto done = co_await app_request(*ctx.surface.app(), std::move(op));
    if (!done) co_return done.error();
  }
  co_return co_await settled_null(ctx.surface);
}

boost::asio::awaitable<Result<json, run::OpError>> op_click_at(OpContext ctx, Args args) {
  const json x_arg = arg(args, 0);
  const json y_arg = arg(args, 1);
  const auto x = is_number(&x_arg);
  const auto y = is_number(&y_arg);
  if (!x || !y) co_return run::OpError::error("clickAt needs numeric x and y");
  if (const qn::page::Page* page = ctx.surface.page()) {
    auto done = co_await page::click_point(*page, *x, *y, 1);
    if (!done) co_return done.error();
  } else {
    desktop::op::ClickAt click;
    click.x = *x;
    click.y = *y;
    click.count = 1;
    desktop::Op op(click);
    auto done = co_await app_request(*ctx.surface.app(), std::move(op));
    if (!done) co_return done.error();
  }
  co_return co_await settled_null(ctx.surface);
}

boost::asio::awaitable<Result<json, run::OpError>> op_drag(OpContext ctx, Args args) {
  auto from = selector_arg(args, 0);
  if (!from) co_return from.error();
  auto to = selector_arg(args, 1);
  if (!to) co_return to.error();
  auto a = co_await locate(ctx, *from);
  if (!a) co_return a.error();
  auto b = co_await locate(ctx, *to);
  if (!b) co_return b.error();
  if (const qn::page::Page* page = ctx.surface.page()) {
    const auto* pa = std::get_if<page::PageElement>(&a->value);
    const auto* pb = std::get_if<page::PageElement>(&b->value);
    if (!pa || !pb) co_return another_target();
    auto ex = co_await boost::asio::this_coro::executor;
    json up{{"type", "mouseReleased"}, {"x", 0}, {"y", 0}, {"button", "left"}, {"clickCount", 1}};
    ReleaseGuard guard(ex, *page, std::move(up));
    auto done = co_await page::drag(*page, pa->object_id, pb->object_id);
    if (!done) co_return done.error();
    guard.disarm();
  } else {
    const auto* da = std::get_if<desktop::Element>(&a->value);
    const auto* db = std::get_if<desktop::Element>(&b->value);
    if (!da || !db) co_return another_target();
    desktop::op::Drag drag;
    drag.from = da->id;
    drag.to = db->id;
    desktop::Op op(drag);
    auto done = co_await app_request(*ctx.surface.app(), std::move(op));
    if (!done) co_return done.error();
  }
  co_return co_await settled_null(ctx.surface);
}

// The fill or clear itself, after the lookup.
boost::asio::awaitable<Result<void, run::OpError>> write_field(OpContext ctx, const surface::LocatedElement& element,
                                                        std::optional<std::string> text) {
  if (const qn::page::Page* page = ctx.surface.page()) {
    const auto* pe = std::get_if<page::PageElement>(&element.value);
    if (!pe) co_return another_target();
    if (text) co_return co_await page::fill(*page, pe->object_id, *text);
    co_return co_await page::clear(*page, pe->object_id);
  }
  const auto* de = std::get_if<desktop::Element>(&element.value);
  if (!de) co_return another_target();
  if (text) {
    desktop::op::Fill fill(de->id, std::move(*text));
    desktop::Op op(std::move(fill));
    co_return co_await app_request(*ctx.surface.app(), std::move(op));
  }
  desktop::op::Clear clear;
  clear.element = de->id;
  desktop::Op op(clear);
  co_return co_await app_request(*ctx.surface.app(), std::move(op));
}

boost::asio::awaitable<Result<json, run::OpError>> op_fill_or_clear(OpContext ctx, Args args, bool fill) {
  auto selector = selector_arg(args, 0);
  if (!selector) co_return selector.error();
  std::optional<std::string> text;
  if (fill) {
    auto value = text_or_secret(ctx.recorder, arg(args, 1));
    if (!value) co_return value.error();
    text = std::move(*value);
  }
  auto element = co_await locate(ctx, *selector);
  if (!element) co_return element.error();
  auto done = co_await write_field(ctx, *element, std::move(text));
  if (!done) co_return co_await check_text_target(ctx, done.error(), std::move(*element), std::move(*selector));
  if (!fill) co_return ok(json(nullptr));
  co_return co_await settled_null(ctx.surface);
}

boost::asio::awaitable<Result<json, run::OpError>> op_press(OpContext ctx, Args args) {
  const json key_arg = arg(args, 0);
  std::string key = key_arg.is_string() ? key_arg.get<std::string>() : std::string();
  if (const qn::page::Page* page = ctx.surface.page()) {
    auto chord = page::parse_key(key);
    if (!chord) co_return run::OpError::error(fmt::format("unknown key {}", qn::quoted(key)));
    auto ex = co_await boost::asio::this_coro::executor;
    json up{{"type", "keyUp"},
            {"key", chord->key},
            {"code", chord->code},
            {"windowsVirtualKeyCode", chord->windows_virtual_key_code},
            {"modifiers", chord->modifiers}};
    ReleaseGuard guard(ex, *page, std::move(up));
    auto done = co_await page::press(*page, key);
    if (!done) co_return done.error();
    guard.disarm();
  } else {
    desktop::op::Press press(std::move(key));
    desktop::Op op(std::move(press));
    auto done = co_await app_request(*ctx.surface.app(), std::move(op));
    if (!done) co_return done.error();
  }
  co_return co_await settled_null(ctx.surface);
}

boost::asio::awaitable<Result<json, run::OpError>> op_type_text(OpContext ctx, Args args) {
  auto text = text_or_secret(ctx.recorder, arg(args, 0));
  if (!text) co_return text.error();
  if (const qn::page::Page* page = ctx.surface.page()) {
    auto done = co_await page::type_text(*page, *text);
    if (!done) co_return done.error();
  } else {
    desktop::op::Type type(std::move(*text));
    desktop::Op op(std::move(type));
    auto done = co_await app_request(*ctx.surface.app(), std::move(op));
    if (!done) co_return done.error();
  }
  co_return co_await settled_null(ctx.surface);
}

boost::asio::awaitable<Result<json, run::OpError>> op_read_text(OpContext ctx, Args args) {
  std::optional<surface::LocatedElement> element;
  if (!arg(args, 0).is_null()) {
    auto selector = selector_arg(args, 0);
    if (!selector) co_return selector.error();
    auto found = co_await locate(ctx, *selector);
    if (!found) co_return found.error();
    element = std::move(*found);
  }
  std::string text;
  if (const qn::page::Page* page = ctx.surface.page()) {
    Result<json, run::OpError> answer = ok(json());
    bool cut = false;
    if (element) {
      const auto* pe = std::get_if<page::PageElement>(&element->value);
      if (!pe) co_return another_target();
      std::vector<json> no_args;
      answer = co_await page::call_function_on(*page, pe->object_id, kReadTextFunction, std::move(no_args));
      if (!answer) co_return answer.error();
      cut = answer->value("c", false);
      const json t = answer->is_object() ? answer->value("t", json()) : json();
      answer = ok(t);
    } else {
      answer = co_await page::evaluate(*page, kBodyText);
      if (!answer) co_return answer.error();
    }
    text = answer->is_string() ? answer->get<std::string>() : std::string();
    text = mask_secrets(secrets_of(ctx), text);
    if (cut) text = cut_utf16(text, kReadTextUnits);
  } else {
    std::optional<desktop::Element> de;
    if (element) {
      const auto* e = std::get_if<desktop::Element>(&element->value);
      if (!e) co_return another_target();
      de = *e;
    }
    auto answer = co_await surface::apps::read_text(*ctx.surface.app(), std::move(de));
    if (!answer) co_return answer.error();
    text = mask_secrets(secrets_of(ctx), *answer);
  }
  co_return ok(json(std::move(text)));
}

// ---- waits, navigation, snapshots, screenshots -----------------------------------

boost::asio::awaitable<Result<json, run::OpError>> op_wait(OpContext ctx, Args args) {
  const json value = arg(args, 0);
  std::uint64_t ms = 0;
  if (auto n = is_number(&value)) ms = script_millis(*n).value_or(0);
  if (ms == 0) co_return ok(json(nullptr));
  const Duration d = Duration::from_millis(ms);
  auto& rec = ctx.recorder;
  // Saturating sum; the budget is far below the largest duration.
  Duration total = rec.explicit_waits;
  total.seconds += d.seconds;
  total.nanos += d.nanos;
  if (total.nanos >= 1'000'000'000u) {
    total.nanos -= 1'000'000'000u;
    ++total.seconds;
  }
  if (total.seconds < d.seconds) total = Duration{~std::uint64_t{0}, 999'999'999u};
  if (total > rec.options->max_waits)
    co_return run::OpError::error(
        fmt::format("bounds: explicit waits exceed {}s", float_text(rec.options->max_waits.as_secs_f64())));
  rec.explicit_waits = total;
  qn::Clock& clock = control_of(ctx).clock();
  const auto wake = saturating_add(clock.now(), ms);
  for (;;) {
    const auto now = clock.now();
    if (now >= wake) co_return ok(json(nullptr));
    if (control_of(ctx).is_over()) co_return run::OpError::aborted();
    const auto left = wake - now;
    const MonoTime::duration slice = ctx.timings.wait_slice;
    co_await clock.sleep_for(std::min(left, slice));
  }
}

boost::asio::awaitable<Result<json, run::OpError>> wait_url(OpContext ctx, std::string wanted, Clock::time_point until) {
  const qn::page::Page* page = ctx.surface.page();
  if (!page)
    co_return run::OpError::error(
        "waitFor({ url }) is for browser journeys; desktop journeys wait for a window with waitFor({ window })");
  for (;;) {
    if (control_of(ctx).is_over()) co_return run::OpError::aborted();
    auto url = co_await page::current_url(*page);
    if (!url) co_return url.error();
    if (url->find(wanted) != std::string::npos) co_return ok(json(std::move(*url)));
    if (control_of(ctx).clock().now() >= until) {
      if (control_of(ctx).is_over()) co_return run::OpError::aborted();  // the run's own deadline
      co_return run::OpError::failed(fmt::format("the URL did not match {} (at {})", qn::quoted(wanted), *url));
    }
    co_await control_of(ctx).clock().sleep_for(ctx.timings.url_poll);
  }
}

boost::asio::awaitable<Result<json, run::OpError>> wait_window(OpContext ctx, std::string wanted, Clock::time_point until) {
  const surface::DesktopApp* app = ctx.surface.app();
  if (!app) co_return surface::desktop_only_error("waitFor({ window })");
  for (;;) {
    if (control_of(ctx).is_over()) co_return run::OpError::aborted();
    auto windows = co_await desktop::client::call_windows(app->desktop_client);
    if (!windows) co_return surface::apps::desktop_failure(windows.error());
    std::vector<std::string> titles;
    for (const auto& w : *windows) {
      if (title_matches(w.title, wanted)) co_return ok(json(w.title));
      titles.push_back(w.title);
    }
    if (control_of(ctx).clock().now() >= until) {
      if (control_of(ctx).is_over()) co_return run::OpError::aborted();  // the run's own deadline
      co_return run::OpError::failed(no_window_text(wanted, titles));
    }
    co_await control_of(ctx).clock().sleep_for(ctx.timings.window_poll);
  }
}

boost::asio::awaitable<Result<json, run::OpError>> op_wait_for(OpContext ctx, Args args) {
  static constexpr std::array<std::string_view, 2> kAllowed{"timeout", "state"};
  auto options = check_options(args, kAllowed);
  if (!options) co_return options.error();
  std::optional<double> timeout;
  if (options->is_object()) {
    auto it = options->find("timeout");
    if (it != options->end()) timeout = is_number(&*it);
  }
  const auto until = wait_deadline(ctx.recorder, timeout);
  const json target = arg(args, 0);
  if (target.is_object() && target.contains("url")) {
    auto wanted = url_arg(json_text(&target["url"]));
    if (!wanted) co_return wanted.error();
    co_return co_await wait_url(ctx, std::move(*wanted), until);
  }
  if (target.is_object() && target.size() == 1 && target.contains("window")) {
    auto wanted = window_arg(json_text(&target["window"]));
    if (!wanted) co_return wanted.error();
    co_return co_await wait_window(ctx, std::move(*wanted), until);
  }
  auto selector = selector_arg(args, 0);
  if (!selector) co_return selector.error();
  auto state = wait_state(*options);
  if (!state) co_return state.error();
  auto found = co_await surface::locate(ctx.surface, *selector, *state, until);
  if (!found) co_return found.error();
  if (!*found) co_return ok(json(nullptr));
  co_return co_await surface::describe_element(ctx.surface, std::move(**found), std::move(*selector), secrets_of(ctx));
}

boost::asio::awaitable<Result<json, run::OpError>> op_navigate(OpContext ctx, Args args) {
  const json value = arg(args, 0);
  auto address = navigate_arg(json_text(&value));
  if (!address) co_return address.error();
  auto done = co_await surface::navigate(ctx.surface, std::move(*address));
  if (!done) co_return done.error();
  co_return ok(json(nullptr));
}

boost::asio::awaitable<Result<json, run::OpError>> op_screenshot(OpContext ctx, Args args) {
  auto& rec = ctx.recorder;
  if (!rec.options->full_evidence) co_return ok(json(nullptr));
  ++rec.screenshot_count;
  const json value = arg(args, 0);
  std::optional<std::string> label = opt_string(json_text(&value));
  if (!label) label = fmt::format("shot{}", rec.screenshot_count);
  const std::uint64_t step = rec.steps.empty() ? 0 : rec.steps.size() - 1;
  if (!rec.steps.empty()) co_await capture_evidence(ctx, step, std::move(label), false);
  co_return ok(json(nullptr));
}

boost::asio::awaitable<Result<json, run::OpError>> dispatch_known(OpContext ctx, api::Op op, Args args) {
  switch (op) {
    case api::Op::find: co_return co_await op_find(ctx, std::move(args));
    case api::Op::click: co_return co_await op_click(ctx, std::move(args));
    case api::Op::click_at: co_return co_await op_click_at(ctx, std::move(args));
    case api::Op::drag: co_return co_await op_drag(ctx, std::move(args));
    case api::Op::fill: co_return co_await op_fill_or_clear(ctx, std::move(args), true);
    case api::Op::clear: co_return co_await op_fill_or_clear(ctx, std::move(args), false);
    case api::Op::press: co_return co_await op_press(ctx, std::move(args));
    case api::Op::type_text: co_return co_await op_type_text(ctx, std::move(args));
    case api::Op::read_text: co_return co_await op_read_text(ctx, std::move(args));
    case api::Op::wait: co_return co_await op_wait(ctx, std::move(args));
    case api::Op::wait_for: co_return co_await op_wait_for(ctx, std::move(args));
    case api::Op::navigate: co_return co_await op_navigate(ctx, std::move(args));
    case api::Op::snapshot: co_return co_await surface::snapshot(ctx.surface);
    case api::Op::screenshot: co_return co_await op_screenshot(ctx, std::move(args));
    // The step loop's own: never dispatched here.
    case api::Op::step:
    case api::Op::assert_:
    case api::Op::secret: break;
  }
  co_return not_in_api(api::operation(op).name);
}

}  // namespace

// ---- element location --------------------------------------------------------

boost::asio::awaitable<Result<surface::LocatedElement, run::OpError>> locate(OpContext ctx, api::Selector selector) {
  const auto deadline = std::min(control_of(ctx).clock().now() + ctx.timings.locate, control_of(ctx).deadline());
  const std::string shown = api::describe_selector(selector);
  auto found = co_await surface::locate(ctx.surface, std::move(selector), page::WaitState::visible, deadline);
  if (!found) {
    if (found.error().kind == run::OpError::Kind::Failed)
      co_return run::OpError::failed(fmt::format("no visible element matches {}", shown));
    co_return found.error();
  }
  if (!*found) co_return run::OpError::failed(fmt::format("no element matches {}", shown));
  co_return std::move(**found);
}

boost::asio::awaitable<run::OpError> check_text_target(OpContext ctx, run::OpError error, surface::LocatedElement element,
                                                       api::Selector selector) {
  if (error.kind != run::OpError::Kind::Error) co_return error;
  const std::string shown = api::describe_selector(selector);
  json description = json::object();
  auto described = co_await surface::describe_element(ctx.surface, std::move(element), std::move(selector), secrets_of(ctx));
  if (described && described->is_object()) description = std::move(*described);
  const auto text_of = [&description](const char* key, const char* otherwise) {
    auto it = description.find(key);
    return it != description.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
  };
  const std::string tag = text_of("tag", "?");
  const std::string role = text_of("role", "none");
  if (ctx.surface.is_page())
    co_return run::OpError::error(
        fmt::format("{}: {} matched a <{}> (role {}); select the field itself, e.g. {{ role: \"textbox\", name: … }}",
                    error.text, shown, tag, role));
  co_return run::OpError::error(
      fmt::format("{}: {} matched a {} ({}); select the field itself, e.g. {{ role: \"edit\", name: … }}", error.text,
                  shown, role, tag));
}

// ---- dispatch ---------------------------------------------------------------------

boost::asio::awaitable<Result<json, run::OpError>> dispatch_op(OpContext ctx, std::string op, Args args) {
  if (!is_journey_op(op)) co_return not_in_api(op);
  auto result = co_await dispatch_known(ctx, api::find_operation(op)->op, std::move(args));
  if (result) mask_json(secrets_of(ctx), *result);
  co_return result;
}

// ---- steps and evidence ----------------------------------------------------------

boost::asio::awaitable<void> finish_step(OpContext ctx, run::RunResult result, std::optional<std::string> error,
                                         std::optional<std::uint32_t> line) {
  auto& rec = ctx.recorder;
  if (rec.steps.empty()) co_return;
  const std::uint64_t index = rec.steps.size() - 1;
  run::StepReport& step = rec.steps.back();
  const auto now = Clock::now();
  step.duration_ms = now > rec.step_started ? static_cast<std::uint64_t>(
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      now - rec.step_started)
                                                      .count())
                                            : 0;
  step.result = result;
  step.error = std::move(error);
  step.line = line;
  rec.step_open = false;
  const bool take = rec.options->full_evidence || (result != run::RunResult::passed && rec.plan->evidence);
  if (take) co_await capture_evidence(ctx, index, std::nullopt, true);
}

namespace {

void log_capture_failure(const OpContext& ctx, std::string_view what, std::string_view reason) {
  const std::string masked = mask_secrets(secrets_of(ctx), reason);
  log::warn("runner", "evidence capture failed", {{"capture", what}, {"reason", masked}});
}

// True when no capture can succeed: the page crashed, stopped answering an
// earlier capture, or its connection has ended.
bool page_gone(const OpContext& ctx) {
  const qn::page::Page* page = ctx.surface.page();
  if (page == nullptr) return false;
  if (page->state && (page->state->crashed.load() || page->state->unresponsive.load())) return true;
  return !page->connection || browser::cdp::is_closed(*page->connection) || browser::cdp::is_unresponsive(*page->connection);
}

// The limit of one capture: shorter once the run's deadline has passed.
std::chrono::milliseconds capture_limit(const OpContext& ctx) {
  const auto& control = ctx.recorder.control;
  if (control && control->clock().now() >= control->deadline()) {
    return std::min(ctx.timings.capture, ctx.timings.capture_after_deadline);
  }
  return ctx.timings.capture;
}

// A capture timed out: the page is taken as not answering, so the captures
// still to come are skipped. Whether the browser itself still answers decides
// how it is closed: one that does not is marked and closed without waits.
boost::asio::awaitable<void> note_capture_timeout(OpContext ctx) {
  qn::page::Page* page = ctx.surface.page();
  if (page == nullptr) co_return;
  if (page->state) page->state->unresponsive.store(true);
  if (!page->connection || browser::cdp::is_closed(*page->connection)) co_return;
  auto answer = co_await async::with_timeout(
      ctx.timings.probe, browser::cdp::send_command(*page->connection, "Browser.getVersion", json::object()));
  if (!answer) {
    browser::cdp::mark_unresponsive(*page->connection);
    log::warn("runner", "the browser does not answer; it is closed without waiting");
  }
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> capture_image(OpContext ctx,
                                                                               std::optional<std::uint32_t> quality,
                                                                               std::string_view what) {
  if (page_gone(ctx)) co_return std::nullopt;
  auto shot = co_await async::with_timeout(capture_limit(ctx), surface::screenshot(ctx.surface, quality));
  if (!shot) {
    log_capture_failure(ctx, what, "timed out");
    co_await note_capture_timeout(ctx);
    co_return std::nullopt;
  }
  if (!*shot) {
    log_capture_failure(ctx, what, shot->error().message());
    co_return std::nullopt;
  }
  co_return std::move(**shot);
}

}  // namespace

namespace {

// The snapshot document of the surface, or nothing (the failure logged).
boost::asio::awaitable<std::optional<json>> read_document(OpContext ctx) {
  auto document = co_await async::with_timeout(capture_limit(ctx), snapshot_tree(ctx.surface));
  if (!document) {
    log_capture_failure(ctx, "snapshot", "timed out");
    co_await note_capture_timeout(ctx);
    co_return std::nullopt;
  }
  if (!*document) {
    log_capture_failure(ctx, "snapshot", document->error().message());
    co_return std::nullopt;
  }
  co_return std::move(**document);
}

}  // namespace

boost::asio::awaitable<void> capture_evidence(OpContext ctx, std::uint64_t step, std::optional<std::string> label,
                                              bool with_snapshot) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& rec = ctx.recorder;
  std::optional<std::string_view> label_view;
  if (label) label_view = *label;
  std::optional<std::vector<std::uint8_t>> png;
  std::optional<json> document;
  const bool snapshot = with_snapshot && !page_gone(ctx);
  if (snapshot && ctx.surface.page() != nullptr) {
    // A page's document is read while its screenshot is made: the one is the
    // renderer's work, the other mostly the compositor's, and neither changes
    // the page. The items keep their order.
    auto both = co_await (capture_image(ctx, std::nullopt, "screenshot") && read_document(ctx));
    png = std::move(std::get<0>(both));
    document = std::move(std::get<1>(both));
  } else {
    png = co_await capture_image(ctx, std::nullopt, "screenshot");
    if (snapshot && !page_gone(ctx)) document = co_await read_document(ctx);
  }
  if (png) {
    std::string part = rec.evidence_part(step, label_view, "png");
    if (!rec.add_evidence(step, std::move(part), run::EvidenceKind::screenshot, "image/png", std::move(*png))) {
      auto jpeg = co_await capture_image(ctx, 60u, "jpeg screenshot");
      if (jpeg) {
        std::string jpart = rec.evidence_part(step, label_view, "jpg");
        rec.add_evidence(step, std::move(jpart), run::EvidenceKind::screenshot, "image/jpeg", std::move(*jpeg));
      }
    }
  }
  if (!document) co_return;
  json tree = std::move(*document);
  mask_json(secrets_of(ctx), tree);
  const std::string text = snapshot_document_text(tree);
  std::string part = rec.evidence_part(step, label_view, "snapshot.json");
  rec.add_evidence(step, std::move(part), run::EvidenceKind::snapshot, "application/json",
                   std::vector<std::uint8_t>(text.begin(), text.end()));
}

boost::asio::awaitable<Result<json, run::OpError>> snapshot_tree(const surface::Surface& surface) {
  auto tree = co_await surface::snapshot(surface);
  if (!tree) co_return tree.error();
  json document = co_await surface::title(surface);
  if (!document.is_object()) document = json::object();
  document["tree"] = std::move(*tree);
  co_return ok(std::move(document));
}

std::string snapshot_document_text(const json& document) {
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace qn::runner
