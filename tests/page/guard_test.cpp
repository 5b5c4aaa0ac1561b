#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "page/page.hpp"
#include "page/proxy.hpp"
#include "run/control.hpp"
#include "support/eventually.hpp"

namespace {

using qn::page::allowed_hosts;
using qn::page::host_allowed;
using qn::page::host_of;
using qn::page::normalize_host;

TEST(PageGuard, NormalizesHostEntries) {
  const std::pair<const char*, const char*> rows[] = {
      {"  Example.COM \t", "example.com"},
      {"\xe2\x80\x83" "example.com\xc2\xa0", "example.com"},  // Unicode white space
      {"\xff" "example.com. \t", "\xff" "example.com"},     // blanks after an ill-formed byte
      {"example.com.", "example.com"},
      {"example.com...", "example.com"},
      {"example.com:8080", "example.com"},
      {"example.com:", "example.com"},
      {"example.com:80x", "example.com:80x"},
      {"example.com.:443", "example.com."},
      {"[::1]:8080", "::1"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"[::1", "::1"},
      {"::1", "::1"},
      {"a:b:80", "a:b:80"},
      {"*.Example.org.", "*.example.org"},
      {"HTTPS://Example.com/Path", "https://example.com/path"},
      {"   ", ""},
      {"", ""},
      {"B\xc3\x9c" "CHER.de", "b\xc3\x9c" "cher.de"},  // only ASCII letters are lowered
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_host(in), out) << "input: " << in;
}

TEST(PageGuard, BuildsTheEffectiveListSortedAndWithoutDuplicates) {
  EXPECT_EQ(allowed_hosts("https://Shop.Example.com:8443/start",
                          {" example.org ", "*.CDN.example.net.", "", "shop.example.com"}),
            (std::vector<std::string>{"*.cdn.example.net", "example.org", "shop.example.com"}));
  EXPECT_EQ(allowed_hosts("not a url", {}), std::vector<std::string>{});
  EXPECT_EQ(allowed_hosts("about:blank", {"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  // The start URL's host in the browser's form: IPv6 without brackets, IPv4 in dotted decimal.
  EXPECT_EQ(allowed_hosts("http://[::1]:3000/", {}), std::vector<std::string>{"::1"});
  EXPECT_EQ(allowed_hosts("http://0x7f.1:8080/", {}), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(allowed_hosts("http://B\xc3\xbc" "cher.de/", {}), std::vector<std::string>{"xn--bcher-kva.de"});
  // Byte order: a prefix sorts first, upper-case bytes never remain.
  EXPECT_EQ(allowed_hosts("", {"ab", "a", "*.a"}), (std::vector<std::string>{"*.a", "a", "ab"}));
}

TEST(PageGuard, TestsUrlsAgainstTheList) {
  const auto list = allowed_hosts("", {"example.com", "*.example.org", "[::1]", "10.0.0.5"});
  ASSERT_EQ(list, (std::vector<std::string>{"*.example.org", "10.0.0.5", "::1", "example.com"}));
  const std::pair<const char*, bool> rows[] = {
      {"https://example.com/path", true},
      {"https://EXAMPLE.com:8443/", true},
      {"https://example.com./", true},
      {"https://sub.example.com/", false},
      {"https://shop.example.org/", true},
      {"https://a.b.example.org/", true},
      {"https://example.org/", false},
      {"https://badexample.org/", false},
      {"http://[::1]:3000/", true},
      {"ws://10.0.0.5/socket", true},
      {"wss://10.0.0.5:443/", true},
      {"ftp://example.com/", false},
      {"chrome://settings", false},
      {"file:///etc/passwd", false},
      {"data:text/plain,hi", true},
      {"blob:https://evil.com/0b1c", true},
      {"about:blank", true},
      {"javascript:void(0)", true},
      {"chrome-error://chromewebdata/", true},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, allowed] : rows) EXPECT_EQ(host_allowed(list, url), allowed) << "url: " << url;
}

// Shapes that try to make a URL look like an allowed host while the browser
// goes elsewhere, or the other way round.
TEST(PageGuard, RefusesTheKnownBypassShapes) {
  const auto list = allowed_hosts("", {"example.com", "*.example.org", "127.0.0.1", "::1"});
  const std::pair<const char*, bool> rows[] = {
      // userinfo
      {"http://example.com@evil.com/", false},
      {"http://example.com:80@evil.com/", false},
      {"http://evil.com@example.com/", true},
      {"http://user@evil.com@example.com/", true},
      // backslashes and delimiters
      {"http://evil.com\\@example.com/", false},
      {"http:\\\\evil.com\\example.com", false},
      {"http://evil.com#@example.com", false},
      {"http://evil.com?.example.com", false},
      {"http://evil.com/.example.com", false},
      // case, dots, white space inside
      {"HTTP://EXAMPLE.COM/", true},
      {"http://example.com./", true},
      {"http://example.com.evil.com/", false},
      {"http://evilexample.com/", false},
      {"http://exa\tmple.com/", true},
      {"http://ex\nample.com./", true},
      // percent-encoding
      {"http://%65xample.com/", true},
      {"http://example%2Ecom/", true},
      {"http://evil.com%2F.example.org/", false},
      {"http://evil.com%23.example.org/", false},
      // IDN
      {"https://b\xc3\xbc" "cher.example.org/", true},
      {"https://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85.com/", true},
      {"https://ex\xd0\xb0mple.com/", false},  // Cyrillic a: a different name
      {"https://example\xe3\x80\x82" "com/", true},
      // IPv4 in other forms
      {"http://2130706433/", true},
      {"http://0x7f.1/", true},
      {"http://0177.0.0.1/", true},
      {"http://127.1/", true},
      {"http://127.0.0.1.example.org/", true},
      {"http://127.0.0.1.evil.com/", false},
      {"http://127.0.0.2/", false},
      // IPv6
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::1]:8080/", true},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::1]@evil.com/", false},
      // ports never matter; an invalid one makes the URL invalid
      {"http://example.com:1/", true},
      {"http://example.com:99999/", false},
  };
  for (const auto& [url, allowed] : rows) EXPECT_EQ(host_allowed(list, url), allowed) << "url: " << url;
}

TEST(PageGuard, WildcardsMatchDomainNamesOnlyNeverAddresses) {
  const auto list = allowed_hosts("", {"*.0.0.1", "*.1", "*.example.org", "*", "*."});
  EXPECT_FALSE(host_allowed(list, "http://127.0.0.1/"));
  EXPECT_FALSE(host_allowed(list, "http://10.0.0.1/"));
  EXPECT_FALSE(host_allowed(list, "http://0x7f.1/"));
  EXPECT_FALSE(host_allowed(list, "http://[::1]/"));
  EXPECT_TRUE(host_allowed(list, "http://a.example.org/"));
  // "*" is an exact entry and "*." matches nothing.
  EXPECT_FALSE(host_allowed(list, "http://example.com/"));
  // A literal asterisk host is written as an escape by the browser and the parser alike.
  EXPECT_TRUE(host_allowed(list, "http://*.example.org/"));
}

// A wildcard is "*." and a domain name in the guard's normal form; the guard
// and the proxy's bypass rules take the same entries for wildcards.
TEST(PageGuard, WildcardSuffixAtTheBoundary) {
  const std::pair<const char*, std::optional<std::string_view>> rows[] = {
      {"*.", std::nullopt},  // no suffix: not a wildcard of every name
      {"*", std::nullopt},
      {"*.a", "a"},
      {"*.example.com", "example.com"},
      {"*.xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"*.a_b.example-1.com", "a_b.example-1.com"},
      {"*.Example.com", std::nullopt},   // not the normal form: allowed_hosts lower-cases first
      {"*.example.com.", std::nullopt},  // nor a trailing dot, which allowed_hosts drops
      {"*..example.com", std::nullopt},
      {"*.example..com", std::nullopt},
      {"*.*.example.com", std::nullopt},
      {"**.example.com", std::nullopt},
      {"a.*.example.com", std::nullopt},
      {"*.b\xc3\xbc" "cher.de", std::nullopt},  // only the parser's ASCII form is compared
      {"*.ex ample.com", std::nullopt},
      {"*.1", std::nullopt},  // names the parser reads as addresses
      {"*.1.2.3", std::nullopt},
      {"*.0x7f.1", std::nullopt},
      {"*.1.2.3.4", std::nullopt},
      {" *.example.com", std::nullopt},
  };
  for (const auto& [entry, suffix] : rows) EXPECT_EQ(qn::page::wildcard_suffix(entry), suffix) << entry;
}

TEST(PageGuard, GuardAndBypassRulesAgreeOnWildcards) {
  struct Row {
    std::vector<std::string> entries;
    const char* url;
    bool allowed;       // host_allowed over the entries
    const char* rules;  // bypass_rules over the entries
  };
  const Row rows[] = {
      {{"*."}, "http://example.com/", false, "<-loopback>"},
      {{"*."}, "http://a./", false, "<-loopback>"},
      {{"*.a"}, "http://x.a/", true, "<-loopback>;*.a"},
      {{"*.a"}, "http://a/", false, "<-loopback>;*.a"},
      {{"*.example.com"}, "http://a.b.example.com/", true, "<-loopback>;*.example.com"},
      {{"*.example.com"}, "http://example.com/", false, "<-loopback>;*.example.com"},
      {{"*.example.com"}, "http://badexample.com/", false, "<-loopback>;*.example.com"},
      {{"*.example.com"}, "http://A.EXAMPLE.COM./", true, "<-loopback>;*.example.com"},
      // Entries that are not in normal form cover nothing, in either.
      {{"*.Example.com"}, "http://a.example.com/", false, "<-loopback>"},
      {{"*.example.com."}, "http://a.example.com./", false, "<-loopback>"},
      {{"*.example.com."}, "http://a.example.com/", false, "<-loopback>"},
      {{"*.1.2.3"}, "http://a.1.2.3/", false, "<-loopback>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.entries) + " " + row.url);
    EXPECT_EQ(host_allowed(row.entries, row.url), row.allowed);
    EXPECT_EQ(qn::page::bypass_rules(row.entries), row.rules);
  }
  // Through allowed_hosts, case and a trailing dot are normalized away and
  // "*." becomes the exact entry "*".
  const struct {
    const char* entry;
    const char* url;
    bool allowed;
    const char* rules;
  } normalized[] = {
      {"*.EXAMPLE.com.", "http://a.example.com/", true, "<-loopback>;*.example.com"},
      {"*.", "http://a.example.com/", false, "<-loopback>"},
      {" *.A ", "http://x.a/", true, "<-loopback>;*.a"},
  };
  for (const auto& row : normalized) {
    const auto list = allowed_hosts("", {row.entry});
    EXPECT_EQ(host_allowed(list, row.url), row.allowed) << row.entry;
    EXPECT_EQ(qn::page::bypass_rules(list), row.rules) << row.entry;
  }
}

// Entries that do not do what they seem to are named, with what to write
// instead; the advice agrees with the guard: an entry said never to match
// lets no URL of the host it seems to name through, and what it says to
// write does, with no advice of its own.
TEST(PageGuard, EntriesThatCannotMatchAreAdvisedAgainst) {
  const std::string forms =
      "can never match a host: an entry is a host name such as example.com or a pattern such as *.example.com, "
      "without a scheme, a port or a path";
  struct Row {
    const char* entry;
    std::optional<std::string> advice;
    const char* url = nullptr;  // a URL of the host the entry seems to name
  };
  const Row rows[] = {
      // Fine as written (an empty entry is dropped).
      {"localhost", std::nullopt},
      {" Example.COM. ", std::nullopt},
      {"*.example.com", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1", std::nullopt},
      {"xn--bcher-kva.de", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      // A URL, blanks, a name in another form than the browser's.
      {"http://localhost:42167", forms + "; write \"localhost\"", "http://localhost:42167/"},
      {"https://Shop.Example.com/path", forms + "; write \"shop.example.com\"", "https://shop.example.com/path"},
      {"http://[::1]:8080/", forms + "; write \"::1\"", "http://[::1]:8080/"},
      {"local host", forms, nullptr},
      {"example.com/path", forms + "; write \"example.com\"", "http://example.com/path"},
      {"b\xc3\xbc" "cher.de", forms + "; write \"xn--bcher-kva.de\"", "http://xn--bcher-kva.de/"},
      {"127.1", forms + "; write \"127.0.0.1\"", "http://127.0.0.1/"},
      {"example.com.:443", forms + "; write \"example.com\"", "https://example.com/"},
      // Patterns.
      {"*.1.2.3.4", forms, "http://5.1.2.3.4/"},
      {"*.b\xc3\xbc" "cher.de", forms + "; write \"*.xn--bcher-kva.de\"", "http://www.xn--bcher-kva.de/"},
      {"*", forms + "; \"*\" stands only at the start of a pattern, before a dot", "http://example.com/"},
      {"*example.com", forms + "; \"*\" stands only at the start of a pattern, before a dot", "http://www.example.com/"},
      // Ports: matched on every port.
      {"localhost:42167", "matches localhost on every port: ports are not matched; write \"localhost\""},
      {"[::1]:8080", "matches ::1 on every port: ports are not matched; write \"[::1]\""},
      {"*.Example.com:8443", "matches *.example.com on every port: ports are not matched; write \"*.Example.com\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const auto advice = qn::page::allow_hosts_entry_advice(row.entry);
    EXPECT_EQ(advice, row.advice);
    if (!advice || !advice->starts_with("can never match")) continue;
    if (row.url) {
      EXPECT_FALSE(host_allowed(allowed_hosts("about:blank", {row.entry}), row.url));
    }
    const auto write = advice->find("; write \"");
    if (write == std::string::npos) continue;
    const std::string instead = advice->substr(write + 9, advice->size() - write - 10);
    EXPECT_EQ(qn::page::allow_hosts_entry_advice(instead), std::nullopt) << instead;
    ASSERT_NE(row.url, nullptr);
    EXPECT_TRUE(host_allowed(allowed_hosts("about:blank", {instead}), row.url)) << instead;
  }
}

TEST(PageGuard, HostOfGivesTheParsersHost) {
  EXPECT_EQ(host_of("https://Example.com:8080/x"), "example.com");
  EXPECT_EQ(host_of("http://[::1]:3000/"), "[::1]");
  EXPECT_EQ(host_of("http://0x7f.1/"), "127.0.0.1");
  EXPECT_EQ(host_of("not a url"), "not a url");
  EXPECT_EQ(host_of("data:text/plain,hi"), "data:text/plain,hi");
  EXPECT_EQ(host_of("file:///etc/passwd"), "file:///etc/passwd");
  EXPECT_EQ(host_of("file://server/share"), "server");
  EXPECT_EQ(host_of("http://exa mple.invalid/"), "http://exa mple.invalid/");
  EXPECT_EQ(host_of(""), "");
}

// The bypass list sends past the guard proxy only what the guard allows and
// Chromium's rules read the same way; loopback is never bypassed implicitly,
// and that rule comes first so the allowed hosts after it still pass.
TEST(GuardProxyBypass, OnlyEntriesThatReadTheSameAreListed) {
  struct Row {
    std::vector<std::string> allowed;
    std::string rules;
  };
  const Row rows[] = {
      {{}, "<-loopback>"},
      {{"127.0.0.1", "example.com", "*.example.org"}, "<-loopback>;127.0.0.1;example.com;*.example.org"},
      {{"::1", "2001:db8::1"}, "<-loopback>;[::1];[2001:db8::1]"},
      // Forms the URL parser rewrites (a hex or short address, a non-canonical
      // IPv6 address) would match other hosts in Chromium's rules: left to the proxy.
      {{"0x7f.0.0.1", "1.2.3", "2001:DB8:0:0::1", "2001:db8:0:0::1"}, "<-loopback>"},
      // A wildcard only over a domain name; separators and odd characters never.
      {{"*.0.1", "*.1.2.3.4", "a,b", "a;b", "a b", "*"}, "<-loopback>"},
      {{"localhost", "xn--bcher-kva.example"}, "<-loopback>;localhost;xn--bcher-kva.example"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(qn::page::bypass_rules(row.allowed), row.rules) << row.rules;
  }
}

namespace proxy_counts {

namespace asio = boost::asio;
using asio::ip::tcp;
using qn::testing::eventually;

// Where a proxy listens: the port of its server text.
tcp::endpoint endpoint_of(const qn::page::GuardProxy& proxy) {
  const std::string server = proxy.server();
  const std::string prefix = "socks5://127.0.0.1:";
  EXPECT_EQ(server.rfind(prefix, 0), 0u) << server;
  const auto port = static_cast<std::uint16_t>(std::stoul(server.substr(prefix.size())));
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// A connection counts as undecided from its acceptance until its request is
// judged or it ends before that: the page's unload waits for none to be left,
// so that a refused host is recorded before the run's report is made.
TEST(GuardProxyCounts, ConnectionsAreUndecidedUntilTheirRequestIsJudged) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto rc = qn::run::RunControl::create(qn::Duration::from_secs(30));
  auto allowed = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  auto started = qn::page::GuardProxy::start(io.get_executor(), allowed, std::make_shared<qn::page::RunSlot>(rc));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto proxy = *started;
  const tcp::endpoint at = endpoint_of(*proxy);

  asio::io_context client_io;
  tcp::socket refused(client_io);
  refused.connect(at);
  EXPECT_TRUE(eventually([&] { return proxy->undecided() == 1; }));
  const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
  asio::write(refused, asio::buffer(greeting));
  std::uint8_t choice[2] = {};
  asio::read(refused, asio::buffer(choice));
  EXPECT_EQ(choice[1], 0x00);
  EXPECT_EQ(proxy->undecided(), 1u);  // greeted, not yet asked

  tcp::socket dropped(client_io);
  dropped.connect(at);
  EXPECT_TRUE(eventually([&] { return proxy->undecided() == 2; }));
  dropped.close();  // ends before any request
  EXPECT_TRUE(eventually([&] { return proxy->undecided() == 1; }));

  const std::string host = "blocked.example";
  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  request.push_back(0x01);
  request.push_back(0xBB);
  asio::write(refused, asio::buffer(request));
  std::uint8_t reply[10] = {};
  asio::read(refused, asio::buffer(reply));
  EXPECT_EQ(reply[1], 0x02);  // not allowed by ruleset
  EXPECT_EQ(rc->blocked_hosts(), std::vector<std::string>{host});
  EXPECT_TRUE(eventually([&] { return proxy->undecided() == 0; }));

  proxy->stop();
  guard.reset();
  runner.join();
}

// The SOCKS5 reply code to a CONNECT to `host`:`port` through the proxy at
// `at` (no authentication).
std::uint8_t connect_through(const tcp::endpoint& at, const std::string& host, std::uint16_t port) {
  asio::io_context client_io;
  tcp::socket socket(client_io);
  socket.connect(at);
  const std::uint8_t greeting[] = {0x05, 0x01, 0x00};
  asio::write(socket, asio::buffer(greeting));
  std::uint8_t choice[2] = {};
  asio::read(socket, asio::buffer(choice));
  std::vector<std::uint8_t> request = {0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
  request.insert(request.end(), host.begin(), host.end());
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  asio::write(socket, asio::buffer(request));
  std::uint8_t reply[10] = {};
  asio::read(socket, asio::buffer(reply));
  return reply[1];
}

// The proxy of a page made ahead of its run lets nothing through and records
// nothing until a run is bound; then it serves that run.
TEST(GuardProxyCounts, AProxyWithoutItsRunRefusesEverythingUntilBound) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  tcp::acceptor upstream(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t upstream_port = upstream.local_endpoint().port();
  auto allowed = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  auto slot = std::make_shared<qn::page::RunSlot>();
  auto started = qn::page::GuardProxy::start(io.get_executor(), allowed, slot);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto proxy = *started;
  const tcp::endpoint at = endpoint_of(*proxy);

  EXPECT_EQ(connect_through(at, "127.0.0.1", upstream_port), 0x02);
  EXPECT_EQ(connect_through(at, "elsewhere.example", 443), 0x02);

  auto rc = qn::run::RunControl::create(qn::Duration::from_secs(30));
  slot->bind(rc);
  EXPECT_EQ(connect_through(at, "127.0.0.1", upstream_port), 0x00);
  EXPECT_EQ(connect_through(at, "elsewhere.example", 443), 0x02);
  EXPECT_EQ(rc->blocked_hosts(), std::vector<std::string>{"elsewhere.example"});

  proxy->stop();
  asio::post(io, [&] { upstream.close(); });
  guard.reset();
  runner.join();
}

}  // namespace proxy_counts

}  // namespace
