// Pointer input: the centre of an element, mouse events, clicks and drags,
// all as DevTools input events.
#include <cmath>

#include "page/page.hpp"
#include "page/internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {
namespace {

using nlohmann::json;

constexpr int kDragSteps = 10;

run::OpError not_visible() { return run::OpError::failed("the element is not visible"); }

// The browser's error answer about the element means it has no box; a closed
// connection or a broken socket is an error of the operation.
run::OpError quads_failure(const browser::CdpError& error) {
  if (error.kind == browser::CdpError::Kind::command) return not_visible();
  return browser_failure(error);
}

boost::asio::awaitable<void> scroll_into_view(const Page& page, std::string_view object_id) {
  json params{{"objectId", object_id}};
  co_await detail::call_raw(page, "DOM.scrollIntoViewIfNeeded"sv, std::move(params));
}

// The centre of the first box of a DOM.getContentQuads answer.
Result<Point, run::OpError> center_of(const Result<json, browser::CdpError>& answer) {
  if (!answer) return quads_failure(answer.error());
  const auto* quads = member_at(*answer, "/quads");
  if (!quads || !quads->is_array()) return not_visible();
  for (const auto& quad : *quads) {
    if (!quad.is_array() || quad.size() != 8) continue;
    double v[8];
    for (std::size_t i = 0; i < 8; ++i) v[i] = quad[i].is_number() ? quad[i].get<double>() : 0.0;
    return Point{(v[0] + v[2] + v[4] + v[6]) * 0.25, (v[1] + v[3] + v[5] + v[7]) * 0.25};
  }
  return not_visible();
}

// The centre of the element's first box, without scrolling.
boost::asio::awaitable<Result<Point, run::OpError>> measure(const Page& page, std::string_view object_id) {
  json params{{"objectId", object_id}};
  auto answer = co_await detail::call_raw(page, "DOM.getContentQuads"sv, std::move(params));
  co_return center_of(answer);
}

// Brings an element into view with the least scrolling, so that an element
// already in view stays where it is.
constexpr std::string_view kScrollNearest =
    "function () { const el = this.nodeType === 1 ? this : this.parentElement;"
    " if (el) el.scrollIntoView({ block: 'nearest', inline: 'nearest' }); }";

boost::asio::awaitable<void> scroll_nearest(const Page& page, std::string_view object_id) {
  co_await call_function_on(page, object_id, kScrollNearest, detail::no_arguments());
}

json coordinate(double v) { return std::isfinite(v) ? json(v) : json(); }

json mouse_event(std::string_view type, double x, double y, std::uint32_t click_count) {
  json params{{"type", type}, {"x", coordinate(x)}, {"y", coordinate(y)}};
  if (type == "mouseMoved") {
    params["button"] = "none";
  } else {
    params["button"] = "left";
    params["clickCount"] = click_count;
  }
  return params;
}

}  // namespace

boost::asio::awaitable<Result<Point, run::OpError>> element_center(const Page& page, std::string_view object_id) {
  // The scroll and the measure go together: the browser handles them in
  // order, so the box is measured after the scroll; the scroll's own answer
  // is of no interest.
  std::vector<browser::CdpCommand> commands;
  commands.push_back({"DOM.scrollIntoViewIfNeeded", json{{"objectId", object_id}}});
  commands.push_back({"DOM.getContentQuads", json{{"objectId", object_id}}});
  auto answers = co_await detail::call_batch(page, std::move(commands));
  co_return center_of(answers.back());
}

boost::asio::awaitable<Result<void, run::OpError>> dispatch_mouse(const Page& page, std::string_view type, double x, double y,
                                                           std::uint32_t click_count) {
  auto answer = co_await call(page, "Input.dispatchMouseEvent"sv, mouse_event(type, x, y, click_count));
  if (!answer) co_return answer.error();
  co_return Result<void, run::OpError>();
}

boost::asio::awaitable<Result<void, run::OpError>> click_point(const Page& page, double x, double y, std::uint32_t count) {
  // The move and every press and release go out together; the browser
  // delivers them in order. Each answer is still checked, the first failure
  // wins.
  std::vector<browser::CdpCommand> events;
  events.push_back({"Input.dispatchMouseEvent", mouse_event("mouseMoved"sv, x, y, 0)});
  const std::uint32_t clicks = count == 0 ? 1 : count;
  for (std::uint32_t k = 1; k <= clicks; ++k) {
    events.push_back({"Input.dispatchMouseEvent", mouse_event("mousePressed"sv, x, y, k)});
    events.push_back({"Input.dispatchMouseEvent", mouse_event("mouseReleased"sv, x, y, k)});
  }
  auto answers = co_await detail::call_batch(page, std::move(events));
  for (const auto& answer : answers)
    if (!answer) co_return browser_failure(answer.error());
  co_return Result<void, run::OpError>();
}

boost::asio::awaitable<Result<void, run::OpError>> click_element(const Page& page, std::string_view object_id,
                                                          std::uint32_t count) {
  auto centre = co_await element_center(page, object_id);
  if (!centre) co_return centre.error();
  co_return co_await click_point(page, centre->x, centre->y, count);
}

boost::asio::awaitable<Result<void, run::OpError>> click_at(const Page& page, double x, double y) {
  co_return co_await click_point(page, x, y, 1);
}

boost::asio::awaitable<Result<void, run::OpError>> drag(const Page& page, std::string_view from_object_id,
                                                 std::string_view to_object_id) {
  // Both ends are brought into view first and measured afterwards, so that
  // scrolling to the end does not leave a stale start point. The end and then
  // the start are scrolled to with the least movement, which keeps both in
  // view whenever the viewport can hold them.
  co_await scroll_into_view(page, from_object_id);
  co_await scroll_nearest(page, to_object_id);
  co_await scroll_nearest(page, from_object_id);
  auto a = co_await measure(page, from_object_id);
  if (!a) co_return a.error();
  auto b = co_await measure(page, to_object_id);
  if (!b) co_return b.error();

  if (auto r = co_await dispatch_mouse(page, "mouseMoved"sv, a->x, a->y, 0); !r) co_return r;
  if (auto r = co_await dispatch_mouse(page, "mousePressed"sv, a->x, a->y, 1); !r) co_return r;
  Point last = *a;
  for (int k = 1; k <= kDragSteps; ++k) {
    const double f = static_cast<double>(k) / kDragSteps;
    const Point p = k == kDragSteps ? *b : Point{a->x + (b->x - a->x) * f, a->y + (b->y - a->y) * f};
    if (auto r = co_await dispatch_mouse(page, "mouseMoved"sv, p.x, p.y, 0); !r) {
      // Never leave the button held down: release it where the pointer is.
      co_await dispatch_mouse(page, "mouseReleased"sv, last.x, last.y, 1);
      co_return r;
    }
    last = p;
  }
  co_return co_await dispatch_mouse(page, "mouseReleased"sv, b->x, b->y, 1);
}

}  // namespace qn::page
