// Releasing what an input action pressed when the action ends without
// releasing it itself.
#include "core/async/timeout.hpp"
#include "page/page.hpp"

using namespace std::string_view_literals;

namespace qn::page {

using nlohmann::json;

namespace {

// Takes its arguments by value because the destructor starts it detached: the coroutine frame must
// own them once the guard is gone.
boost::asio::awaitable<void> send_release(std::shared_ptr<browser::CdpConnection> connection, json params,
                                          std::string session) {
  try {
    // The event type picks the method: "keyUp" goes out as a key event, anything else, such as
    // "mouseReleased", as a mouse event.
    const bool key = params.value("type", "") == "keyUp";
    const std::string_view method = key ? "Input.dispatchKeyEvent"sv : "Input.dispatchMouseEvent"sv;
    std::optional<std::string> sid(std::move(session));
    co_await async::with_timeout(std::chrono::seconds(2),
                                 browser::cdp::send_command(*connection, method, std::move(params), std::move(sid)));
  } catch (...) {
  }
}

}  // namespace

// Copies the connection and session out of `page`, so the destructor need not reach back to it.
ReleaseGuard::ReleaseGuard(boost::asio::any_io_executor ex, const Page& page, json params)
    : ex_(std::move(ex)), connection_(page.connection), session_(page.session_id), params_(std::move(params)) {}

ReleaseGuard ReleaseGuard::key_up(boost::asio::any_io_executor ex, const Page& page, const KeyChord& chord) {
  json up{{"type", "keyUp"},
          {"key", chord.key},
          {"code", chord.code},
          {"windowsVirtualKeyCode", chord.windows_virtual_key_code},
          {"modifiers", chord.modifiers}};
  return ReleaseGuard(std::move(ex), page, std::move(up));
}

ReleaseGuard ReleaseGuard::mouse_up(boost::asio::any_io_executor ex, const Page& page) {
  // The release is sent at (0, 0), wherever the press took place.
  json up{{"type", "mouseReleased"}, {"x", 0}, {"y", 0}, {"button", "left"}, {"clickCount", 1}};
  return ReleaseGuard(std::move(ex), page, std::move(up));
}

// A destructor cannot await, so an armed guard with a connection spawns the release on `ex_`; an
// exception leaving here would terminate the process.
ReleaseGuard::~ReleaseGuard() {
  if (!armed_ || !connection_) return;
  try {
    async::spawn(ex_, send_release(connection_, std::move(params_), std::move(session_))).detach();
  } catch (...) {
  }
}

}  // namespace qn::page
