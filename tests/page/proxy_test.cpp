// The guard proxy serves one user's connections alone and within bounds: a
// connection of another user is closed before a byte of it is read and
// leaves one warning and nothing else; a connection that does not make its
// request in time is closed; connections beyond the cap are closed at once;
// a failed accept pauses on the proxy's clock instead of spinning; and a
// refused name is recorded only as a host name in the form a URL writes it.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "page/proxy.hpp"
#include "run/control.hpp"
#include "support/eventually.hpp"
#include "support/foreign_client.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/system_account.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using qn::testing::eventually;
using qn::testing::ForeignClient;

// A proxy on an io_context of its own thread, serving a run of its own that
// allows 127.0.0.1, on a manual clock.
struct Served {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<qn::testing::ManualClock> clock = std::make_shared<qn::testing::ManualClock>();
  std::shared_ptr<qn::run::RunControl> rc = qn::run::RunControl::create(qn::Duration::from_secs(30));
  std::shared_ptr<qn::page::GuardProxy> proxy;
  tcp::endpoint at;

  explicit Served(qn::page::ProxyOptions options = {}) {
    options.clock = clock;
    auto allowed = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
    auto started =
        qn::page::GuardProxy::start(io.get_executor(), allowed, std::make_shared<qn::page::RunSlot>(rc), options);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    proxy = *started;
    const std::string server = proxy->server();
    at = tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                       static_cast<std::uint16_t>(std::stoul(server.substr(server.rfind(':') + 1))));
  }
  ~Served() {
    if (proxy) proxy->stop();
    work.reset();
    runner.join();
  }
};

// A client of this process, its reads bounded so that a proxy that never
// answers fails the test instead of holding it.
struct Client {
  asio::io_context io;
  tcp::socket socket{io};
  explicit Client(const tcp::endpoint& at) {
    socket.connect(at);
    const timeval bound{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  // The proxy's answer to a greeting: its two bytes, or "closed" when the
  // connection ended (or was reset) first.
  std::string greet() {
    const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(greeting), ec);
    return answer(2);
  }
  std::string answer(std::size_t n) {
    std::string bytes(n, '\0');
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(bytes), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return "closed";
    if (ec) return "error: " + ec.message();
    return bytes;
  }
};

const std::string kChosen("\x05\x00", 2);  // version 5, no authentication

// The SOCKS5 reply code to a CONNECT to `host`:443 by name.
std::uint8_t refused_or_not(const tcp::endpoint& at, const std::string& host) {
  Client c(at);
  EXPECT_EQ(c.greet(), kChosen);
  const std::string request = qn::testing::socks5_connect_bytes(host, 443).substr(3);
  asio::write(c.socket, asio::buffer(request));
  const std::string reply = c.answer(10);
  EXPECT_EQ(reply.size(), 10u) << reply;
  return reply.size() == 10 ? static_cast<std::uint8_t>(reply[1]) : 0xFF;
}

std::size_t lines_with(const qn::testing::LogCapture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// Another local user finds the proxy's port and sends a request of its own,
// a host with a forged line in its name: it is closed before a byte of it is
// read, twice, while this process's own client is served; the run records
// nothing of it, the page's close does not wait for it, and the log has one
// warning that names the user id alone.
TEST(GuardProxyClients, AnotherUsersConnectionIsClosedUnreadAndLeavesOneWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another account needs root";
  qn::testing::ScopedSystemAccount intruder("qntpageproxyin");
  ASSERT_TRUE(intruder.made()) << intruder.error();
  qn::testing::LogCapture capture("warn");
  Served s;
  ASSERT_TRUE(s.proxy);
  EXPECT_EQ(refused_or_not(s.at, "own.example"), 0x02);
  const auto quiet_since = s.proxy->last_activity();

  for (const std::string host : {"intruder.example\r\nwait20: passed in 1 ms (FAKE)", "intruder.example"}) {
    ForeignClient client(intruder.ids().uid, intruder.ids().gid, s.at.port(),
                         qn::testing::socks5_connect_bytes(host, 443));
    EXPECT_EQ(client.wait(), ForeignClient::Saw::closed_unanswered);
  }
  EXPECT_EQ(s.proxy->turned_away(), 2u);
  EXPECT_EQ(s.proxy->undecided(), 0u);
  EXPECT_EQ(s.proxy->last_activity(), quiet_since);
  EXPECT_EQ(refused_or_not(s.at, "own.example"), 0x02);  // still serving its own
  EXPECT_EQ(s.rc->blocked_hosts(), std::vector<std::string>{"own.example"});

  EXPECT_EQ(lines_with(capture, "guard proxy"), 1u) << capture.text();
  EXPECT_EQ(lines_with(capture, "guard proxy: refused a connection of another user's process"), 1u);
  EXPECT_EQ(lines_with(capture, "uid=" + std::to_string(intruder.ids().uid)), 1u) << capture.text();
  EXPECT_EQ(capture.text().find("intruder"), std::string::npos) << capture.text();
  EXPECT_EQ(capture.text().find("FAKE"), std::string::npos) << capture.text();
}

// A connection that greets and then says nothing more is closed when the
// time for its request runs out (on the proxy's clock).
TEST(GuardProxyLimits, AConnectionWhoseRequestIsNotInWithinTheLimitIsClosed) {
  qn::page::ProxyOptions options;
  options.request_limit = 10s;
  Served s(options);
  ASSERT_TRUE(s.proxy);
  Client idle(s.at);
  ASSERT_TRUE(eventually([&] { return s.proxy->serving() == 1 && s.clock->sleepers() == 1; }));
  EXPECT_EQ(s.clock->pending(), std::vector<std::chrono::nanoseconds>{10s});
  EXPECT_EQ(idle.greet(), kChosen);
  s.clock->advance(9s);
  EXPECT_EQ(s.proxy->serving(), 1u);
  s.clock->advance(1s);
  EXPECT_EQ(idle.answer(1), "closed");
  EXPECT_TRUE(eventually([&] { return s.proxy->serving() == 0 && s.proxy->undecided() == 0; }));
  // A client that asks in time is served as before.
  EXPECT_EQ(refused_or_not(s.at, "elsewhere.example"), 0x02);
}

// Beyond the cap a connection is closed unread, with one warning; once one
// ends, the next is served.
TEST(GuardProxyLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  qn::testing::LogCapture capture("warn");
  qn::page::ProxyOptions options;
  options.max_connections = 2;
  Served s(options);
  ASSERT_TRUE(s.proxy);
  auto first = std::make_unique<Client>(s.at);
  Client second(s.at);
  ASSERT_TRUE(eventually([&] { return s.proxy->serving() == 2; }));
  for (int i = 0; i < 2; ++i) {
    Client over(s.at);
    EXPECT_EQ(over.greet(), "closed");
  }
  EXPECT_EQ(s.proxy->turned_away(), 2u);
  EXPECT_EQ(s.proxy->serving(), 2u);
  first.reset();
  ASSERT_TRUE(eventually([&] { return s.proxy->serving() == 1; }));
  Client next(s.at);
  EXPECT_EQ(next.greet(), kChosen);
  EXPECT_EQ(lines_with(capture, "guard proxy: too many connections at once"), 1u) << capture.text();
}

// Every descriptor below the soft limit taken (the limit lowered to the
// lowest free one) for the scope; the limit comes back at its end.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = lowest > 0 && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorsUsedUp() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Out of descriptors, the accept fails while the listening socket stays
// ready: the proxy pauses on its clock, twice as long after each failure in
// a row up to its most, says so once, and takes the connection once
// descriptors are free again.
TEST(GuardProxyLimits, AFailedAcceptPausesOnTheClockAndTriesAgain) {
#ifdef QN_SANITIZED_UNDEFINED
  // UndefinedBehaviorSanitizer checks the type of an object a member function
  // is called on by reading its vtable through a pipe it makes for the check:
  // with every descriptor of the process taken it cannot make one, and it
  // reports sound objects (the clock, Boost's error categories) as invalid.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's type check needs a free descriptor";
#endif
  qn::testing::LogCapture capture("warn");
  qn::page::ProxyOptions options;
  options.accept_pause = 50ms;
  options.accept_pause_max = 80ms;
  Served s(options);
  ASSERT_TRUE(s.proxy);
  asio::io_context client_io;
  tcp::socket waiting(client_io);
  waiting.open(tcp::v4());
  {
    DescriptorsUsedUp full;
    ASSERT_TRUE(full.ok());
    boost::system::error_code connected;
    waiting.connect(s.at, connected);  // the kernel's handshake takes no descriptor of ours
    ASSERT_FALSE(connected) << connected.message();
    EXPECT_TRUE(eventually([&] { return s.clock->pending() == std::vector<std::chrono::nanoseconds>{50ms}; }))
        << s.clock->pending().size();
    s.clock->advance(50ms);
    EXPECT_TRUE(eventually([&] { return s.clock->pending() == std::vector<std::chrono::nanoseconds>{80ms}; }));
    s.clock->advance(80ms);
    EXPECT_TRUE(eventually([&] { return s.clock->pending() == std::vector<std::chrono::nanoseconds>{80ms}; }));
  }
  s.clock->advance(80ms);
  ASSERT_TRUE(eventually([&] { return s.proxy->serving() == 1; }));
  const timeval bound{20, 0};
  ::setsockopt(waiting.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
  asio::write(waiting, asio::buffer(greeting));
  std::string choice(2, '\0');
  boost::system::error_code ec;
  asio::read(waiting, asio::buffer(choice), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(choice, kChosen);
  EXPECT_EQ(lines_with(capture, "guard proxy: accepting a connection failed"), 1u) << capture.text();
}

// A refused destination's name is recorded as a URL writes its host only
// when it is exactly that; anything else (another case or form, a percent
// sign, a user or port, line breaks and controls, bytes of no host name) is
// one fixed word.
TEST(GuardProxyRecords, ARefusedNameIsRecordedOnlyAsTheHostAUrlWrites) {
  const std::string word(qn::page::kNotAHostName);
  const std::pair<std::string, std::string> rows[] = {
      {"blocked.example", "blocked.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"10.1.2.3", "10.1.2.3"},
      {"::2", "[::2]"},
      {"Blocked.Example", word},
      {"blocked.example.", "blocked.example."},
      {"b\xc3\xbc" "cher.example", word},
      {"ex%41mple.example", word},
      {"user@blocked.example", word},
      {"blocked.example:80", word},
      {"1.2.3", word},
      {"x\r\nwait20: passed in 1 ms (FAKE)", word},
      {"\x1b]0;title\x07x.example", word},
      {"fe80::1%\nx", word},
      {std::string("a\0b.example", 11), word},
  };
  for (const auto& [name, recorded] : rows) {
    SCOPED_TRACE(::testing::PrintToString(name));
    Served s;
    ASSERT_TRUE(s.proxy);
    EXPECT_EQ(refused_or_not(s.at, name), 0x02);
    EXPECT_EQ(s.rc->blocked_hosts(), std::vector<std::string>{recorded});
  }
}

}  // namespace
