// Plain http to the server only where the traffic never leaves this
// computer: the one rule that the configuration and the API client share;
// and the judgement of each plain http connection by the owner of its
// server's end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "server/plain_http.hpp"
#include "support/foreign_listener.hpp"
#include "support/system_account.hpp"

namespace qn::server {
namespace {

TEST(PlainHttp, OnlyToThisComputerNamedLiterally) {
  struct Case {
    std::string url;
    bool loopback;  // is_loopback_http_url
    bool allowed;   // check_plain_http
  };
  const std::vector<Case> cases = {
      // This computer, as every URL reader takes it.
      {"http://127.0.0.1:8080/", true, true},
      {"http://127.1.2.3", true, true},
      {"http://127.255.255.255:65535/a?b#c", true, true},
      {"http://localhost:9000/api", true, true},
      {"http://LOCALHOST", true, true},
      {"HTTP://localhost:9", true, true},
      {"http://[::1]:8443/", true, true},
      {"http://127.0.0.1:/", true, true},
      // Elsewhere, or this computer in a form another reader may read otherwise.
      {"http://", false, false},
      {"http://q.example", false, false},
      {"http://10.0.0.1", false, false},
      {"http://127.0.0.1.evil.example/", false, false},
      {"http://localhost.evil/", false, false},
      {"http://localhost./", false, false},
      {"http://127.0.0.1@evil.example/", false, false},
      {"http://user@localhost/", false, false},
      {"http://127.0.0.1\\@evil.example", false, false},
      {"http://localhost\\@evil.example/", false, false},
      {"http://local%68ost/", false, false},
      {"http://[::2]/", false, false},
      {"http://[0:0:0:0:0:0:0:1]/", false, false},
      {"http://127.0.0.01/", false, false},
      {"http://127.1/", false, false},
      {"http://0x7f.0.0.1/", false, false},
      {"http://2130706433/", false, false},
      {"http://127.0.0.1:80x/", false, false},
      {"http://[::1]x/", false, false},
      {"http://[::1", false, false},
      {"http:localhost", false, false},
      {"http:\\\\localhost", false, false},
      {" http://q.example", false, false},
      {"\thttp://localhost", false, false},
      // Not plain http: the rule has nothing to say.
      {"https://anything.example", false, true},
      {"https://user@x.test", false, true},
      {"ftp://q.example", false, true},
      {"not a url", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_http_url(c.url), c.loopback) << c.url;
    const auto r = check_plain_http(c.url);
    EXPECT_EQ(static_cast<bool>(r), c.allowed) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().message, kPlainHttpRefused) << c.url;
    }
  }
}

// A TCP socket closed at the end of the scope.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

platform::TcpEnd end_of(const sockaddr_in& in) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  return {text, ntohs(in.sin_port)};
}

// The ends of the connected client socket `fd`: this process's, the server's.
std::pair<platform::TcpEnd, platform::TcpEnd> ends_of(int fd) {
  sockaddr_in mine{};
  sockaddr_in theirs{};
  socklen_t length = sizeof mine;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
  length = sizeof theirs;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &length);
  return {end_of(mine), end_of(theirs)};
}

bool connect_to(const Socket& client, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// A connection goes to a server of root (a relay of the computer's) or of
// the agent's own user, and to no other: the refusal names the port and the
// server's uid. A server end that is gone has no owner to judge: refused too.
TEST(PlainHttp, AConnectionIsUsedOnlyWhenItsServerIsRootsOrTheAgentsUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "servers of root and of another account need root";
  qn::testing::ScopedSystemAccount account("qntsrvplainown");
  ASSERT_TRUE(account.made()) << account.error();
  const std::uint32_t other = account.ids().uid;

  // Root's server: a listener of this process (run as root).
  Socket roots;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(roots.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(roots.fd, 8), 0);
  ASSERT_EQ(::getsockname(roots.fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const std::uint16_t roots_port = ntohs(at.sin_port);
  // The account's server.
  qn::testing::ForeignListener accounts(other, account.ids().gid, qn::testing::ForeignListener::Accepting::at_once);
  ASSERT_TRUE(accounts.listening()) << accounts.error();

  struct Case {
    const char* what;
    bool roots_server;       // else the account's
    std::uint32_t agent;     // the agent's user
    bool allowed;
  };
  const Case cases[] = {
      {"root's server, the agent of the account", true, other, true},
      {"root's server, the agent of root", true, 0, true},
      {"the account's server, the agent of the account", false, other, true},
      {"the account's server, the agent of root", false, 0, false},
      {"the account's server, the agent of a third user", false, other + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint16_t port = c.roots_server ? roots_port : accounts.port();
    Socket client;
    ASSERT_TRUE(connect_to(client, port));
    const auto [local, server] = ends_of(client.fd);
    const auto verdict = check_server_owner(local, server, c.agent);
    EXPECT_EQ(static_cast<bool>(verdict), c.allowed) << (verdict ? "" : verdict.error().text());
    if (!c.allowed && !verdict) {
      EXPECT_EQ(verdict.error().text(), "port " + std::to_string(port) + " on this computer belongs to uid " +
                                            std::to_string(other) +
                                            ", neither root nor this agent's user: nothing was sent");
    }
  }

  // A server of root took the connection and closed it again.
  Socket closing;
  at.sin_port = 0;
  ASSERT_EQ(::bind(closing.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(closing.fd, 8), 0);
  length = sizeof at;
  ASSERT_EQ(::getsockname(closing.fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const std::uint16_t closing_port = ntohs(at.sin_port);
  Socket client;
  ASSERT_TRUE(connect_to(client, closing_port));
  { Socket accepted(::accept4(closing.fd, nullptr, nullptr, SOCK_CLOEXEC)); }
  const auto [local, server] = ends_of(client.fd);
  const auto gone = check_server_owner(local, server, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().rfind("the owner of port " + std::to_string(closing_port) +
                                          " on this computer is not known (socket owner: ",
                                      0),
            0u)
      << gone.error().text();
  EXPECT_NE(gone.error().text().find("): nothing was sent"), std::string::npos) << gone.error().text();
}

}  // namespace
}  // namespace qn::server
