// The owner of a TCP connection's other end, as the kernel tells it: this
// process's user over IPv4, IPv6 and an IPv6 socket on an IPv4-mapped
// address; another account's for its process's connection; and no owner at
// all for an end its process has closed (which the kernel would name root)
// or for what is no TCP connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/socket_owner.hpp"
#include "support/foreign_client.hpp"
#include "support/system_account.hpp"

namespace {

// A descriptor closed at the end of the scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener on `address` (IPv4 or IPv6 text), port of the system's choice.
std::optional<Fd> listen_on(const std::string& address, sockaddr_storage& bound) {
  bound = {};
  socklen_t length = 0;
  if (address.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(bound);
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) return std::nullopt;
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(bound);
    in6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
    length = sizeof in6;
  }
  Fd listener(::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0 || ::bind(listener.fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
      ::listen(listener.fd, 8) != 0 || ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return std::nullopt;
  return listener;
}

std::uint16_t port_of(const sockaddr_storage& sa) {
  return ntohs(sa.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(sa).sin_port
                                       : reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
}

// A client of `family` connected to `to` (text) at `port`, and the accepted end.
struct Connection {
  Fd client;
  Fd accepted;
};
std::optional<Connection> connect_to(const Fd& listener, int family, const std::string& to, std::uint16_t port) {
  Connection c;
  c.client = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (c.client.fd < 0) return std::nullopt;
  int rc = -1;
  if (family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, to.c_str(), &in.sin_addr);
    rc = ::connect(c.client.fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, to.c_str(), &in6.sin6_addr);
    rc = ::connect(c.client.fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  }
  if (rc != 0) return std::nullopt;
  c.accepted = Fd(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (c.accepted.fd < 0) return std::nullopt;
  return c;
}

TEST(SocketOwner, TheOtherEndOfALoopbackConnectionIsThisProcesssUser) {
  struct Row {
    const char* what;
    const char* listen;  // the listener's address
    int family;          // the client socket's family
    const char* to;      // the address the client connects to
  };
  const Row rows[] = {
      {"IPv4", "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv6", "::1", AF_INET6, "::1"},
      {"an IPv6 socket on an IPv4-mapped address", "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sockaddr_storage bound{};
    auto listener = listen_on(row.listen, bound);
    if (!listener && row.family == AF_INET6) {
      // A computer without IPv6 loopback has no such connection to judge.
      std::printf("no IPv6 loopback here: %s not tried\n", row.what);
      continue;
    }
    ASSERT_TRUE(listener) << std::strerror(errno);
    auto connection = connect_to(*listener, row.family, row.to, port_of(bound));
    ASSERT_TRUE(connection) << std::strerror(errno);
    const auto owner = qn::platform::tcp_peer_owner(connection->accepted.fd);
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, ::geteuid());
  }
}

// The owner is the user whose process made the socket, not the one that
// accepted it.
TEST(SocketOwner, AnotherAccountsConnectionIsThatAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another account needs root";
  qn::testing::ScopedSystemAccount account("qntplatsockown");
  ASSERT_TRUE(account.made()) << account.error();
  sockaddr_storage bound{};
  auto listener = listen_on("127.0.0.1", bound);
  ASSERT_TRUE(listener);
  qn::testing::ForeignClient client(account.ids().uid, account.ids().gid, port_of(bound), "x");
  Fd accepted(::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  const auto owner = qn::platform::tcp_peer_owner(accepted.fd);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(*owner, account.ids().uid);
  accepted = Fd();
  EXPECT_EQ(client.wait(), qn::testing::ForeignClient::Saw::closed_unanswered);
}

// An end whose process has closed it is left to the kernel to finish: it
// has no owner any more (the kernel would name root), so it has none here.
TEST(SocketOwner, AnEndClosedByItsProcessOrNoTcpConnectionHasNoOwner) {
  sockaddr_storage bound{};
  auto listener = listen_on("127.0.0.1", bound);
  ASSERT_TRUE(listener);

  auto closed = connect_to(*listener, AF_INET, "127.0.0.1", port_of(bound));
  ASSERT_TRUE(closed);
  ASSERT_TRUE(qn::platform::tcp_peer_owner(closed->accepted.fd));
  closed->client = Fd();  // closed in the orderly way: the kernel still finishes the close
  EXPECT_FALSE(qn::platform::tcp_peer_owner(closed->accepted.fd));

  auto reset = connect_to(*listener, AF_INET, "127.0.0.1", port_of(bound));
  ASSERT_TRUE(reset);
  const linger abort_it{1, 0};
  ASSERT_EQ(::setsockopt(reset->client.fd, SOL_SOCKET, SO_LINGER, &abort_it, sizeof abort_it), 0);
  reset->client = Fd();  // reset: gone at once
  EXPECT_FALSE(qn::platform::tcp_peer_owner(reset->accepted.fd));

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  Fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  const auto of_pipe = qn::platform::tcp_peer_owner(read_end.fd);
  ASSERT_FALSE(of_pipe);
  EXPECT_NE(of_pipe.error().text().find("socket owner: "), std::string::npos) << of_pipe.error().text();
}

}  // namespace
