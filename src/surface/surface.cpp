// The operations of a surface: close, title, settle, navigation, snapshots,
// locating and describing elements, screenshots. The page side is the page
// driver's; the app side is one worker request each.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/base64.hpp"
#include "core/lossy_utf8.hpp"
#include "desktop/client.hpp"
#include "surface/surface.hpp"

using namespace std::string_view_literals;

namespace qn::surface {

const std::shared_ptr<run::RunControl>& Surface::run_control() const noexcept {
  if (const auto* p = page()) return p->run_control;
  return app()->run_control;
}

bool LocatedElement::visible() const noexcept {
  if (const auto* p = std::get_if<page::PageElement>(&value)) return p->visible;
  return std::get<desktop::Element>(value).visible;
}

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The describe function run on a page element: the element (or the parent
// element of a text node), its tag in lower case and its text with white
// space collapsed, cut to `limit` code points (never inside a surrogate
// pair), and whether more followed. The description keeps 200 code points
// of it, cut after secrets are masked: the page sends enough beyond them for
// a secret that starts before the cut to be found whole.
constexpr std::string_view kDescribeFunction = R"JS(function (limit) {
  const el = this.nodeType === 1 ? this : this.parentElement;
  const raw = el ? (el.innerText || el.textContent || '') : '';
  const whole = raw.replace(/\s+/g, ' ').trim();
  let text = '';
  let n = 0;
  let more = false;
  for (const ch of whole) {
    if (n === limit) {
      more = true;
      break;
    }
    text += ch;
    n += 1;
  }
  return { tag: el ? el.tagName.toLowerCase() : '', text, more };
})JS";

constexpr std::size_t kDescribeTextLimit = 200;

run::RunFailure run_error(std::string message) {
  run::RunFailure f;
  f.message = std::move(message);
  f.result = run::RunResult::error;
  return f;
}

page::Timings page_timings(const Timings& t) {
  page::Timings pt;
  pt.settle_step = t.page_settle_step;
  pt.wait_step = t.load_poll;
  pt.dispose_limit = t.close_limit;
  return pt;
}

Result<json, run::OpError> json_ok(json value) { return Result<json, run::OpError>(boost::system::in_place_value, std::move(value)); }

run::OpError desktop_selector_error(const api::Selector& selector) {
  return run::OpError::error(
      fmt::format("{} is a desktop selector; browser journeys select by {{ role, name }}, {{ text }} or CSS",
                  api::describe_selector(selector)));
}

// Ends the run with "browser connection closed" when the page's connection
// ends while a navigation waits for its load, so that the wait stops and the
// run's failure says why.
boost::asio::awaitable<void> watch_connection(std::shared_ptr<browser::CdpConnection> connection,
                                              std::shared_ptr<run::RunControl> control,
                                              std::chrono::milliseconds step) {
  try {
    for (;;) {
      if (browser::cdp::is_closed(*connection)) {
        control->set_failure(run_error("browser connection closed"));
        co_return;
      }
      co_await async::sleep_for(step);
    }
  } catch (const std::exception&) {
    // Aborted when the navigation ended.
  }
}

boost::asio::awaitable<Result<std::optional<LocatedElement>, run::OpError>> find_once(const Surface& surface,
                                                                               const api::Selector& selector) {
  if (const auto* app = surface.app()) {
    auto found = co_await apps::find(*app, selector);
    if (!found) co_return found.error();
    if (!*found) co_return std::optional<LocatedElement>();
    co_return std::optional<LocatedElement>(LocatedElement{std::move(**found)});
  }
  auto found = co_await page::query(*surface.page(), selector);
  if (!found) co_return found.error();
  if (!*found) co_return std::optional<LocatedElement>();
  co_return std::optional<LocatedElement>(LocatedElement{std::move(**found)});
}

bool state_holds(page::WaitState state, const std::optional<LocatedElement>& found) {
  switch (state) {
    case page::WaitState::visible:
      return found && found->visible();
    case page::WaitState::attached:
      return found.has_value();
    case page::WaitState::hidden:
      return !found || !found->visible();
  }
  return false;
}

std::string_view expected_media_type(const std::optional<std::uint32_t>& jpeg_quality) {
  return jpeg_quality ? "image/jpeg"sv : "image/png"sv;
}

}  // namespace

// ---- close, title, settle ----------------------------------------------------

boost::asio::awaitable<void> close(Surface& surface, Timings timings) {
  if (auto* p = surface.page()) {
    // page::close leaves the session, then closes the target and disposes of
    // the context whatever the target's close gave, both within the limit.
    co_await async::with_timeout(timings.close_limit, page::close(*p, page_timings(timings)));
    p->event_loop.abort();
    co_return;
  }
  const auto* app = surface.app();
  desktop::Op op(std::in_place_type<desktop::op::Close>);
  const auto deadline = async::Clock::now() + timings.close_limit;
  // The answer, a worker failure or the end of the limit: all the same here.
  (void)co_await desktop::client::request(app->desktop_client, std::move(op), deadline);
}

boost::asio::awaitable<json> title(const Surface& surface) {
  if (const auto* p = surface.page()) {
    auto url = co_await page::current_url(*p);
    auto title = co_await page::evaluate(*p, "document.title"sv);
    json out = json::object();
    out["url"] = url ? *url : std::string();
    out["title"] = title ? std::move(*title) : json(nullptr);
    co_return out;
  }
  const auto* app = surface.app();
  auto windows = co_await desktop::client::call_windows(app->desktop_client);
  json out = json::object();
  out["app"] = app->app_name;
  out["title"] = windows && !windows->empty() ? windows->front().title : std::string();
  co_return out;
}

boost::asio::awaitable<Result<void, run::OpError>> settle(const Surface& surface, Timings timings) {
  if (const auto* p = surface.page()) co_return co_await page::settle(*p, page_timings(timings));
  co_await async::sleep_for(timings.app_settle);
  co_return Result<void, run::OpError>();
}

// ---- navigation and snapshots ----------------------------------------------------

boost::asio::awaitable<Result<void, run::OpError>> navigate(const Surface& surface, std::string address, Timings timings) {
  const auto* p = surface.page();
  if (!p) co_return run::OpError::error("app.navigate is for browser journeys");
  auto ex = co_await boost::asio::this_coro::executor;
  auto watcher = async::spawn(ex, watch_connection(p->connection, p->run_control, timings.load_poll));
  auto outcome = co_await page::navigate(*p, address, page_timings(timings));
  watcher.abort();
  if (!outcome && outcome.error().kind == run::OpError::Kind::Aborted && !p->run_control->failure()) {
    // The load signal ended without a load: the page's browser is gone. The
    // run must not look as if it could go on.
    p->run_control->set_failure(run_error("browser connection closed"));
  }
  co_return outcome;
}

boost::asio::awaitable<Result<json, run::OpError>> snapshot(const Surface& surface) {
  if (const auto* p = surface.page()) co_return co_await page::snapshot(*p);
  desktop::Op op(std::in_place_type<desktop::op::Snapshot>);
  auto answer = co_await desktop::client::request(surface.app()->desktop_client, std::move(op));
  if (!answer) co_return apps::desktop_failure(answer.error());
  co_return json_ok(std::move(*answer));
}

// ---- locating elements -------------------------------------------------------------

std::string_view state_name(const Surface& surface, page::WaitState state) noexcept {
  if (surface.is_app() && state == page::WaitState::attached) return "present";
  return page::as_str(state);
}

boost::asio::awaitable<Result<std::optional<LocatedElement>, run::OpError>> locate(const Surface& surface,
                                                                            const api::Selector& selector,
                                                                            page::WaitState state, Clock::time_point deadline,
                                                                            Timings timings) {
  if (surface.is_page() && selector.is_desktop()) co_return desktop_selector_error(selector);
  // The deadline is on the run's clock.
  qn::Clock& clock = surface.run_control()->clock();
  const auto started = clock.now();
  for (;;) {
    if (surface.run_control()->is_over()) co_return run::OpError::aborted();
    const auto look = clock.now();
    auto found = co_await find_once(surface, selector);
    if (!found) co_return found.error();
    if (state_holds(state, *found)) co_return std::move(*found);
    const auto now = clock.now();
    if (now >= deadline) {
      // A deadline that is the run's own (it passed during the look) ends
      // the run with its time-out, not the wait with a failure of its own.
      if (surface.run_control()->is_over()) co_return run::OpError::aborted();
      co_return run::OpError::failed(fmt::format("{} did not become {} within {}", api::describe_selector(selector),
                                                 state_name(surface, state), page::format_seconds(now - started)));
    }
    Clock::duration step = timings.app_poll;
    if (surface.is_page()) {
      step = std::clamp<Clock::duration>(2 * (now - look), timings.page_poll_min, timings.page_poll);
    }
    co_await clock.sleep_for(step);
  }
}

boost::asio::awaitable<Result<std::optional<LocatedElement>, run::OpError>> find(const Surface& surface,
                                                                          const api::Selector& selector) {
  if (surface.is_page() && selector.is_desktop()) co_return desktop_selector_error(selector);
  co_return co_await find_once(surface, selector);
}

// ---- element descriptions ------------------------------------------------------------

json selector_value(const api::Selector& selector) {
  json out = json::object();
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        auto put = [&](const char* key, const std::optional<std::string>& v) {
          if (v) out[key] = *v;
        };
        if constexpr (std::is_same_v<K, api::Selector::RoleName>) {
          put("role", kind.role);
          put("name", kind.name);
        } else if constexpr (std::is_same_v<K, api::Selector::Text>) {
          out["text"] = kind.text;
        } else if constexpr (std::is_same_v<K, api::Selector::Css>) {
          out["css"] = kind.css;
        } else if constexpr (std::is_same_v<K, api::Selector::XPath>) {
          out["xpath"] = kind.xpath;
        } else if constexpr (std::is_same_v<K, api::Selector::Pierce>) {
          out["pierce"] = kind.pierce;
        } else {
          put("role", kind.role);
          put("name", kind.name);
          put("text", kind.text);
          put("automationId", kind.automationId);
          put("className", kind.className);
          put("ocr", kind.ocr);
          put("window", kind.window);
        }
      },
      selector.value);
  return out;
}

boost::asio::awaitable<Result<json, run::OpError>> describe_element(const Surface& surface, const LocatedElement& element,
                                                             const api::Selector& selector, SecretValues secrets) {
  if (surface.is_page() != element.is_page()) co_return run::OpError::error("element of another target");
  if (surface.is_app()) co_return json_ok(apps::describe_element(std::get<desktop::Element>(element.value), selector));

  const page::Page& p = *surface.page();
  const auto& handle = std::get<page::PageElement>(element.value);
  const std::size_t fetch = kDescribeTextLimit + 2 * qn::mask_reach(secrets);
  std::vector<json> arguments{json(fetch)};
  auto described = co_await page::call_function_on(p, handle.object_id, kDescribeFunction, std::move(arguments));
  if (!described) co_return described.error();

  json params = json::object();
  params["objectId"] = handle.object_id;
  params["fetchRelatives"] = false;
  auto ax = co_await page::call(p, "Accessibility.getPartialAXTree"sv, std::move(params));
  json role = nullptr;
  json name = nullptr;
  if (ax && ax->is_object()) {
    auto nodes = ax->find("nodes");
    if (nodes != ax->end() && nodes->is_array() && !nodes->empty()) {
      const json& first = nodes->front();
      const json::json_pointer role_at("/role/value");
      const json::json_pointer name_at("/name/value");
      if (first.is_object() && first.contains(role_at)) role = first.at(role_at);
      if (first.is_object() && first.contains(name_at)) name = first.at(name_at);
    }
  }

  std::string tag;
  std::string text;
  if (described->is_object()) {
    if (auto it = described->find("tag"); it != described->end() && it->is_string()) tag = it->get<std::string>();
    const bool more = described->value("more", false);
    if (auto it = described->find("text"); it != described->end() && it->is_string())
      text = qn::mask_then_cut(secrets, it->get_ref<const std::string&>(), kDescribeTextLimit, more);
  }
  json out = json::object();
  out["selector"] = selector_value(selector);
  out["tag"] = std::move(tag);
  out["role"] = std::move(role);
  out["name"] = std::move(name);
  out["text"] = std::move(text);
  out["visible"] = handle.visible;
  co_return json_ok(std::move(out));
}

// ---- screenshots ---------------------------------------------------------------------

boost::asio::awaitable<Result<std::vector<std::uint8_t>, run::OpError>> screenshot(const Surface& surface,
                                                                            std::optional<std::uint32_t> jpeg_quality) {
  // The page driver refuses an answer without image data itself.
  if (const auto* p = surface.page()) co_return co_await page::screenshot(*p, jpeg_quality);

  desktop::op::Screenshot request;
  if (jpeg_quality) request.jpeg_quality = static_cast<std::uint8_t>(std::min<std::uint32_t>(*jpeg_quality, 100));
  desktop::Op op(std::move(request));
  auto answer = co_await desktop::client::request(surface.app()->desktop_client, std::move(op));
  if (!answer) co_return apps::desktop_failure(answer.error());
  auto image = desktop::Image::from_value(*answer);
  if (!image) co_return apps::desktop_failure(desktop::DesktopError::worker("unexpected answer: " + image.error().text()));
  const auto wanted = expected_media_type(jpeg_quality);
  if (image->media_type != wanted)
    co_return run::OpError::error(
        fmt::format("screenshot: asked for {}, the worker sent {}", wanted, image->media_type));
  if (image->data.empty()) co_return run::OpError::error("screenshot: the worker sent no image data");
  auto bytes = base64_decode(image->data);
  if (!bytes) co_return run::OpError::error("screenshot: " + bytes.error().message);
  co_return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

run::OpError desktop_only_error(std::string_view operation) {
  return run::OpError::error(fmt::format("{} is for desktop journeys", operation));
}

}  // namespace qn::surface
