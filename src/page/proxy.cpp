// The guard proxy: SOCKS5 (no authentication, CONNECT only) on 127.0.0.1,
// for the connections of one user. Each connection runs on a strand of its
// own; the proxy keeps weak handles of its sockets so that stop() can close
// them all.
#include "page/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include <unistd.h>

#include "core/async/sync.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "page/page.hpp"
#include "platform/socket_owner.hpp"
#include "run/control.hpp"

namespace qn::page {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// SOCKS5 reply codes.
constexpr std::uint8_t kSucceeded = 0x00;
constexpr std::uint8_t kGeneralFailure = 0x01;
constexpr std::uint8_t kNotAllowed = 0x02;
constexpr std::uint8_t kRefused = 0x05;
constexpr std::uint8_t kCommandNotSupported = 0x07;
constexpr std::uint8_t kAddressNotSupported = 0x08;

// Destination of a CONNECT as the URL form the host guard reads.
struct Destination {
  std::string host;  // as sent (an IPv6 address without brackets)
  std::uint16_t port = 0;
  bool ipv6 = false;
};

// Only the characters a host name can have after Chromium's canonicalization;
// anything else (a '/', '@' or '?' that would change how the URL form reads)
// is refused without a look at the rules.
bool plain_host_text(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string url_form(const Destination& d) {
  return d.ipv6 ? fmt::format("http://[{}]/", d.host) : fmt::format("http://{}/", d.host);
}

// The host of a refused destination as the run records it: the name as a URL
// writes its host (a domain name lower-cased with its labels in their ASCII
// form, an IPv4 address in dotted form, an IPv6 address in brackets) when the
// name sent is exactly that, as Chromium sends it; any other name (another
// case or form, a percent sign, a line break, bytes of no host name) is
// recorded as one fixed word.
std::string recorded_host(const Destination& d) {
  const std::string written = d.ipv6 ? fmt::format("[{}]", d.host) : d.host;
  if (!d.ipv6 && !plain_host_text(d.host)) return std::string(kNotAHostName);
  const auto parsed = url::parse(fmt::format("http://{}/", written));
  if (!parsed || !parsed->host || parsed->host->text != written) return std::string(kNotAHostName);
  return written;
}

constexpr std::string_view kTarget = "qn_journey::page";

}  // namespace

struct GuardProxy::Impl : std::enable_shared_from_this<GuardProxy::Impl> {
  explicit Impl(const asio::any_io_executor& ex) : executor(ex), acceptor(asio::make_strand(ex)) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::shared_ptr<const std::vector<std::string>> allowed_hosts;
  std::shared_ptr<RunSlot> run;
  ProxyOptions options;
  std::uint32_t client_uid = 0;
  std::shared_ptr<Clock> clock;

  std::atomic<bool> stopped{false};
  // Wakes the accept loop from its pause at the stop.
  async::Notify stopping;
  std::atomic<std::uint64_t> undecided{0};
  std::atomic<std::size_t> serving{0};
  std::atomic<std::uint64_t> turned_away{0};
  // Each said once per proxy.
  std::atomic<bool> said_foreign{false};
  std::atomic<bool> said_full{false};
  // On the run time's timer clock, which the unload of a page waits on.
  std::atomic<async::Clock::rep> last{async::Clock::now().time_since_epoch().count()};

  std::mutex mu;
  std::list<std::weak_ptr<tcp::socket>> sockets;

  void track(const std::shared_ptr<tcp::socket>& socket) {
    std::lock_guard lock(mu);
    sockets.remove_if([](const auto& w) { return w.expired(); });
    sockets.push_back(socket);
  }

  void touch() { last.store(async::Clock::now().time_since_epoch().count()); }

  void stop() {
    if (stopped.exchange(true)) return;
    stopping.notify_one();
    auto self = shared_from_this();
    asio::post(acceptor.get_executor(), [self] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
    std::list<std::weak_ptr<tcp::socket>> all;
    {
      std::lock_guard lock(mu);
      all.swap(sockets);
    }
    for (auto& w : all) {
      if (auto s = w.lock()) {
        asio::post(s->get_executor(), [s] {
          boost::system::error_code ec;
          s->shutdown(tcp::socket::shutdown_both, ec);
          s->close(ec);
        });
      }
    }
  }

  // A page that serves no run yet has nowhere to go.
  bool allowed(const Destination& d) const {
    if (!run->bound()) return false;
    if (!d.ipv6 && !plain_host_text(d.host)) return false;
    return host_allowed(*allowed_hosts, url_form(d));
  }

  void record_refused(const Destination& d) const {
    const auto run_control = run->get();
    if (!run_control) return;
    run_control->add_blocked_host(recorded_host(d));
  }

  // Whether a connection just accepted may be served: its other end is a
  // socket of the client's user, and there is room. Nothing is read from a
  // connection turned away, and it leaves no trace beyond one warning per
  // proxy, which names the user id alone.
  bool admit(int fd) {
    const auto owner = platform::tcp_peer_owner(fd);
    if (!owner || *owner != client_uid) {
      turned_away.fetch_add(1);
      if (!said_foreign.exchange(true)) {
        if (owner) {
          log::warn(kTarget, "guard proxy: refused a connection of another user's process",
                    {{"uid", *owner}, {"port", port}});
        } else {
          log::warn(kTarget, "guard proxy: refused a connection whose owner is not known",
                    {{"error", owner.error().text()}, {"port", port}});
        }
      }
      return false;
    }
    if (serving.load() >= options.max_connections) {
      turned_away.fetch_add(1);
      if (!said_full.exchange(true)) {
        log::warn(kTarget, "guard proxy: too many connections at once; further ones are refused",
                  {{"limit", static_cast<std::uint64_t>(options.max_connections)}, {"port", port}});
      }
      return false;
    }
    return true;
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    auto pause = options.accept_pause;
    bool failing = false;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor), kTuple);
      if (stopped.load() || ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors or memory the listening socket stays ready: an
        // accept again at once would fail again at once.
        if (!failing) {
          log::warn(kTarget, "guard proxy: accepting a connection failed; trying again after a pause",
                    {{"error", ec.message()}});
        }
        failing = true;
        asio::awaitable<void> woken = stopping.wait();
        const std::chrono::nanoseconds span = pause;
        (void)co_await within(*clock, span, std::move(woken));
        pause = std::min(pause * 2, options.accept_pause_max);
        continue;
      }
      failing = false;
      pause = options.accept_pause;
      boost::system::error_code ignored;
      if (!admit(socket.native_handle())) {
        socket.close(ignored);
        continue;
      }
      undecided.fetch_add(1);
      serving.fetch_add(1);
      touch();
      auto client = std::make_shared<tcp::socket>(std::move(socket));
      track(client);
      if (stopped.load()) {
        undecided.fetch_sub(1);
        serving.fetch_sub(1);
        client->close(ignored);
        co_return;
      }
      asio::co_spawn(client->get_executor(), serve(self, client), asio::detached);
    }
  }

  static asio::awaitable<void> reply(tcp::socket& socket, std::uint8_t code) {
    std::array<std::uint8_t, 10> out{0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    (void)co_await asio::async_write(socket, asio::buffer(out), kTuple);
  }

  // Copies one direction until either side ends; then ends both.
  static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buffer{};
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(buffer), kTuple);
      if (rec || n == 0) break;
      auto [wec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), kTuple);
      (void)written;
      if (wec) break;
    }
    boost::system::error_code ignored;
    from->shutdown(tcp::socket::shutdown_both, ignored);
    to->shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Counts a connection as served until it ends.
  struct Served {
    std::atomic<std::size_t>& serving;
    ~Served() { serving.fetch_sub(1); }
  };

  // Counts a connection as decided when its request is judged or it ends
  // before that.
  struct Decision {
    std::atomic<std::uint64_t>& undecided;
    bool done = false;
    void decided() {
      if (!done) undecided.fetch_sub(1);
      done = true;
    }
    ~Decision() { decided(); }
  };

  // The greeting: version 5 and the methods offered; only "no
  // authentication" is offered back. False when the connection goes no
  // further.
  static asio::awaitable<bool> greet(tcp::socket& socket) {
    std::array<std::uint8_t, 2> head{};
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kTuple); ec || head[0] != 0x05)
      co_return false;
    std::array<std::uint8_t, 255> methods{};
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(methods.data(), head[1]), kTuple); ec)
      co_return false;
    bool no_auth = false;
    for (std::size_t i = 0; i < head[1]; ++i) no_auth = no_auth || methods[i] == 0x00;
    std::array<std::uint8_t, 2> choice{0x05, static_cast<std::uint8_t>(no_auth ? 0x00 : 0xFF)};
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(choice), kTuple);
    co_return !ec && no_auth;
  }

  // A client's request: its command and where it goes, with the address
  // when the destination is one (a name that is an address literal counts
  // as that address).
  struct Request {
    std::uint8_t command = 0;
    Destination dest;
    std::optional<tcp::endpoint> literal;
  };

  // Reads the request after the greeting; none when the connection ends
  // first or the address type is not one of SOCKS5's (answered here).
  static asio::awaitable<std::optional<Request>> read_request(tcp::socket& socket) {
    // Version, command, reserved, address type.
    std::array<std::uint8_t, 4> head{};
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(head), kTuple); ec || head[0] != 0x05)
      co_return std::nullopt;
    Request request;
    request.command = head[1];
    Destination& dest = request.dest;
    switch (head[3]) {
      case 0x01: {
        asio::ip::address_v4::bytes_type bytes{};
        if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes), kTuple); ec) co_return std::nullopt;
        const asio::ip::address_v4 address(bytes);
        dest.host = address.to_string();
        request.literal.emplace(address, 0);
        break;
      }
      case 0x03: {
        std::uint8_t length = 0;
        if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&length, 1), kTuple); ec)
          co_return std::nullopt;
        dest.host.resize(length);
        if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(dest.host), kTuple); ec)
          co_return std::nullopt;
        boost::system::error_code parse_error;
        auto address = asio::ip::make_address(dest.host, parse_error);
        if (!parse_error) {
          dest.ipv6 = address.is_v6();
          request.literal.emplace(address, 0);
        }
        break;
      }
      case 0x04: {
        asio::ip::address_v6::bytes_type bytes{};
        if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes), kTuple); ec) co_return std::nullopt;
        const asio::ip::address_v6 address(bytes);
        dest.host = address.to_string();
        dest.ipv6 = true;
        request.literal.emplace(address, 0);
        break;
      }
      default:
        co_await reply(socket, kAddressNotSupported);
        co_return std::nullopt;
    }
    std::array<std::uint8_t, 2> port_bytes{};
    if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(port_bytes), kTuple); ec) co_return std::nullopt;
    dest.port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
    if (request.literal) request.literal->port(dest.port);
    co_return request;
  }

  // Connects `upstream` to the request's destination, a name resolved
  // first; the SOCKS5 reply code of a failure, or none.
  static asio::awaitable<std::optional<std::uint8_t>> connect_upstream(tcp::socket& upstream, const Request& request) {
    if (request.literal) {
      auto [ec] = co_await upstream.async_connect(*request.literal, kTuple);
      if (ec) co_return kRefused;
      co_return std::nullopt;
    }
    tcp::resolver resolver(upstream.get_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(request.dest.host, std::to_string(request.dest.port), kTuple);
    if (rec) co_return kGeneralFailure;
    auto [ec, endpoint] = co_await asio::async_connect(upstream, endpoints, kTuple);
    (void)endpoint;
    if (ec) co_return kRefused;
    co_return std::nullopt;
  }

  // The greeting and the request; none when the connection goes no
  // further. No co_await in a condition or a co_return here: g++ 12 builds
  // such a coroutine with a broken reference to the socket.
  static asio::awaitable<std::optional<Request>> greet_and_ask(std::shared_ptr<tcp::socket> client) {
    const bool greeted = co_await greet(*client);
    std::optional<Request> request;
    if (greeted) request = co_await read_request(*client);
    co_return request;
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<tcp::socket> client) {
    Served served{self->serving};
    Decision decision{self->undecided};
    auto& socket = *client;
    // Within the time limit, or the connection is closed. (The awaited
    // parts are named: g++ 12 mishandles temporaries of a co_await.)
    asio::awaitable<std::optional<Request>> asking = greet_and_ask(client);
    const std::chrono::nanoseconds limit = self->options.request_limit;
    auto asked = co_await within(*self->clock, limit, std::move(asking));
    if (!asked || !*asked) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    std::optional<Request> request = std::move(*asked);
    self->touch();

    if (!self->allowed(request->dest)) {
      self->record_refused(request->dest);
      decision.decided();
      co_await reply(socket, kNotAllowed);
      co_return;
    }
    decision.decided();
    if (request->command != 0x01) {  // only CONNECT
      co_await reply(socket, kCommandNotSupported);
      co_return;
    }

    // An allowed destination: connect and relay.
    auto upstream = std::make_shared<tcp::socket>(socket.get_executor());
    self->track(upstream);
    if (auto failure = co_await connect_upstream(*upstream, *request)) {
      co_await reply(socket, *failure);
      co_return;
    }
    if (self->stopped.load()) {
      co_await reply(socket, kRefused);
      co_return;
    }
    co_await reply(socket, kSucceeded);
    asio::co_spawn(socket.get_executor(), pump(upstream, client), asio::detached);
    co_await pump(client, upstream);
  }
};

GuardProxy::GuardProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GuardProxy::~GuardProxy() { stop(); }

boost::system::result<std::shared_ptr<GuardProxy>, std::string> GuardProxy::start(
    const asio::any_io_executor& ex, std::shared_ptr<const std::vector<std::string>> allowed_hosts,
    std::shared_ptr<RunSlot> run, ProxyOptions options) {
  auto impl = std::make_shared<Impl>(ex);
  impl->client_uid = options.client_uid.value_or(static_cast<std::uint32_t>(::geteuid()));
  impl->clock = options.clock ? options.clock : system_clock();
  impl->options = std::move(options);
  impl->allowed_hosts = allowed_hosts ? std::move(allowed_hosts)
                                      : std::make_shared<const std::vector<std::string>>();
  impl->run = run ? std::move(run) : std::make_shared<RunSlot>();
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return boost::system::result<std::shared_ptr<GuardProxy>, std::string>(
      boost::system::in_place_error, fmt::format("guard proxy: {}", ec.message()));
  impl->port = impl->acceptor.local_endpoint(ec).port();
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(), asio::detached);
  return std::shared_ptr<GuardProxy>(new GuardProxy(std::move(impl)));
}

std::string GuardProxy::server() const { return fmt::format("socks5://127.0.0.1:{}", impl_->port); }


void GuardProxy::stop() noexcept {
  try {
    impl_->stop();
  } catch (const std::exception&) {
  }
}


std::uint64_t GuardProxy::undecided() const noexcept { return impl_->undecided.load(); }

std::size_t GuardProxy::serving() const noexcept { return impl_->serving.load(); }

std::uint64_t GuardProxy::turned_away() const noexcept { return impl_->turned_away.load(); }

async::Clock::time_point GuardProxy::last_activity() const noexcept {
  return async::Clock::time_point(async::Clock::duration(impl_->last.load()));
}

std::string bypass_rules(const std::vector<std::string>& allowed_hosts) {
  // Chromium reads the rules last to first, the first that speaks deciding:
  // "<-loopback>" comes first so that the allowed hosts after it still pass.
  std::string out = "<-loopback>";
  auto add = [&](std::string_view rule) {
    out += ';';
    out += rule;
  };
  for (const auto& entry : allowed_hosts) {
    // A wildcard as the guard reads it: its suffix is a domain name in normal
    // form, which Chromium's rules read the same way.
    if (const auto suffix = wildcard_suffix(entry)) {
      add(fmt::format("*.{}", *suffix));
      continue;
    }
    // Only a text the URL parser keeps exactly as written reads the same in
    // Chromium's rules.
    const std::string_view name = entry;
    const bool v6 = name.find(':') != std::string_view::npos;
    const std::string bracketed = v6 ? fmt::format("[{}]", name) : std::string(name);
    auto parsed = url::parse(fmt::format("http://{}/", bracketed));
    if (!parsed || !parsed->host || parsed->host->text != bracketed) continue;
    if (!v6 && parsed->host->kind == url::HostKind::Domain && !plain_host_text(name)) continue;
    add(bracketed);
  }
  return out;
}

}  // namespace qn::page
