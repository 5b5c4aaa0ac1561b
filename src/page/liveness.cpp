// Whether a page can still answer: its renderer, its browser connection and
// the browser itself.
#include "core/async/timeout.hpp"
#include "page/page.hpp"

namespace qn::page {

// A missing connection counts as closed, so a caller that gets false may dereference the pointer.
bool connection_closed(const Page& page) noexcept {
  return !page.connection || browser::cdp::is_closed(*page.connection);
}

bool is_gone(const Page& page) noexcept {
  if (page.state && page.state->crashed.load()) return true;
  return connection_closed(page);
}

// Without a connection the answer is false; is_gone covers that case.
bool browser_frozen(const Page& page) noexcept {
  return page.connection && browser::cdp::is_unresponsive(*page.connection);
}

bool refuses_captures(const Page& page) noexcept {
  if (page.state && page.state->unresponsive.load()) return true;
  return is_gone(page) || browser_frozen(page);
}

// Holding the pointer by value keeps the connection alive across the sleeps. A close is noticed up
// to one step late.
boost::asio::awaitable<void> until_closed(std::shared_ptr<browser::CdpConnection> connection, Clock& clock,
                                          std::chrono::milliseconds step) {
  while (connection && !browser::cdp::is_closed(*connection)) co_await clock.sleep_for(step);
}

// The page is marked whatever the probe finds. Any answer in time, even an error, shows that the
// browser still responds; silence marks the whole connection and gives false.
boost::asio::awaitable<bool> mark_unresponsive(const Page& page, std::chrono::milliseconds probe) {
  if (page.state) page.state->unresponsive.store(true);
  if (connection_closed(page)) co_return true;
  auto answer = co_await async::with_timeout(
      probe, browser::cdp::send_command(*page.connection, "Browser.getVersion", nlohmann::json::object()));
  if (answer) co_return true;
  browser::cdp::mark_unresponsive(*page.connection);
  co_return false;
}

}  // namespace qn::page
