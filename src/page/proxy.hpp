#pragma once
// The network side of the host guard: a SOCKS5 proxy on 127.0.0.1 that a
// page's browser context is made with, so that every connection the context
// opens through its network stack (pages, popups, frames, workers,
// WebSockets, beacons, speculative loads, WebRTC over TCP) is seen here.
//
// The context sends the allowed hosts past the proxy (bypass_rules), so their
// connections and their errors are the browser's own; everything else comes
// here. A destination the host guard allows (one the bypass rules could not
// express) is connected and relayed; any other is refused with "connection
// not allowed by ruleset" and its host recorded in the run's blocked hosts.
//
// The proxy serves the Chromium the agent started and no one else: before it
// reads a byte of a connection it asks the kernel who owns the socket at the
// other end (platform/socket_owner.hpp), and a connection of any other user
// is closed at once, with one warning per proxy that names no more than the
// user id, so that nothing a local user sends reaches a run's record, report
// or log. A connection must have made its request within a time limit, no
// more than a fixed number are served at once, and a failed accept (out of
// descriptors) is retried after a pause that grows, not at once.
//
// Asio stays in proxy.cpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/async/timeout.hpp"
#include "core/clock.hpp"
#include "page/run_slot.hpp"
#include "run/control.hpp"

namespace qn::page {

// The word a refused destination is recorded as when its name is no host
// name in the form a URL writes it (a SOCKS5 name may be any bytes).
inline constexpr std::string_view kNotAHostName = "(not a host name)";

// Whom a guard proxy serves and its bounds; tests shorten the times and lower
// the cap.
struct ProxyOptions {
  // The one user whose connections are served: the one Chromium runs as
  // (browser::cdp::browser_user). None: the agent's own effective user.
  std::optional<std::uint32_t> client_uid;
  // From a connection's acceptance to its whole request (greeting and
  // CONNECT); a connection that has not sent it by then is closed.
  std::chrono::milliseconds request_limit{std::chrono::seconds(10)};
  // Connections served at once, relayed ones included; one more is closed
  // at once (Chromium keeps at most 32 per proxy for its pages' requests).
  std::size_t max_connections = 256;
  // The pause after a failed accept (out of descriptors or memory, where
  // the listening socket stays ready), doubled after each failure in a row
  // up to accept_pause_max.
  std::chrono::milliseconds accept_pause{50};
  std::chrono::milliseconds accept_pause_max{std::chrono::seconds(1)};
  // The clock of request_limit and of the pauses; none: the system's.
  std::shared_ptr<Clock> clock;
};

class GuardProxy {
 public:
  // Listens on 127.0.0.1 (a port of the system's choice) and serves on `ex`.
  // While `run` is not bound every destination is refused and none recorded.
  // Fails with the socket's error text.
  static boost::system::result<std::shared_ptr<GuardProxy>, std::string> start(
      const boost::asio::any_io_executor& ex, std::shared_ptr<const std::vector<std::string>> allowed_hosts,
      std::shared_ptr<RunSlot> run, ProxyOptions options = {});

  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;
  // Stops: see stop().
  ~GuardProxy();

  // "socks5://127.0.0.1:{port}", for Target.createBrowserContext.
  std::string server() const;

  // Closes the listening socket and every connection. Safe to call twice.
  void stop() noexcept;

  // The time of the latest connection accepted (or of the start), on the run
  // time's timer clock: the close of a page waits until the proxy has been
  // quiet a while.
  async::Clock::time_point last_activity() const noexcept;
  // Connections taken whose destination is not known yet (the client has not
  // finished its request): a refused host among them is not recorded yet.
  std::uint64_t undecided() const noexcept;
  // Connections served now (taken and not ended), and how many were closed
  // unserved: another user's, or beyond max_connections.
  std::size_t serving() const noexcept;
  std::uint64_t turned_away() const noexcept;

  struct Impl;

 private:
  explicit GuardProxy(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The proxy bypass list of a context for the effective allowed hosts:
// "<-loopback>" (loopback hosts are not sent past the proxy implicitly), then
// every entry that Chromium's bypass rules express exactly as the host guard
// reads it, joined by ";". An entry left out is still allowed by the proxy
// itself.
std::string bypass_rules(const std::vector<std::string>& allowed_hosts);

}  // namespace qn::page
