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
// Asio stays in proxy.cpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/async/timeout.hpp"
#include "page/run_slot.hpp"
#include "run/control.hpp"

namespace qn::page {

class GuardProxy {
 public:
  // Listens on 127.0.0.1 (a port of the system's choice) and serves on `ex`.
  // While `run` is not bound every destination is refused and none recorded.
  // Fails with the socket's error text.
  static boost::system::result<std::shared_ptr<GuardProxy>, std::string> start(
      const boost::asio::any_io_executor& ex, std::shared_ptr<const std::vector<std::string>> allowed_hosts,
      std::shared_ptr<RunSlot> run);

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
