// The owner of a TCP connection's other end, as the kernel tells it: this
// process's user over IPv4, IPv6 and an IPv6 socket on an IPv4-mapped
// address; another account's for its process's connection; and no owner at
// all for an end its process has closed (which the kernel would name root)
// or for what is no TCP connection. And the owner of the server's end of a
// connection this process made: the accepting socket's, or its listener's
// while it waits in the queue; none for a server end that is closed or gone.
// And the owner of the local socket a datagram socket is connected to.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/socket_owner.hpp"
#include "support/foreign_client.hpp"
#include "support/foreign_datagram_socket.hpp"
#include "support/foreign_listener.hpp"
#include "support/system_account.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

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

// The socket address of a path, or of "@name" in the abstract namespace.
std::pair<sockaddr_un, socklen_t> unix_address(const std::string& address) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path, address.data(), std::min(address.size(), sizeof at.sun_path - 1));
  if (!address.empty() && address[0] == '@') at.sun_path[0] = '\0';
  return {at, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size())};
}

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

// A client connected to `to` at `port`, not accepted.
std::optional<Fd> connected(int family, const std::string& to, std::uint16_t port) {
  Fd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.fd < 0) return std::nullopt;
  sockaddr_storage sa{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(sa);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, to.c_str(), &in.sin_addr);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, to.c_str(), &in6.sin6_addr);
    length = sizeof in6;
  }
  if (::connect(client.fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) return std::nullopt;
  return client;
}

// An end of a socket address as text.
qn::platform::TcpEnd end_of(const sockaddr_storage& sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  return {text, ntohs(in6.sin6_port)};
}

// The owner of the server's end of the client connection `fd`, asked by its
// two ends as text (as a client library names them).
qn::Result<std::uint32_t> server_owner(int fd) {
  sockaddr_storage mine{};
  sockaddr_storage theirs{};
  socklen_t mine_length = sizeof mine;
  socklen_t theirs_length = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0)
    return qn::Error("the test's connection has no ends");
  return qn::platform::tcp_server_owner(end_of(mine), end_of(theirs));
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

// The server's end of a connection this process made to a listener of its
// own: the accepting socket once accepted, the listener while the connection
// waits in its queue, over IPv4 and IPv6.
TEST(SocketOwner, TheServerEndOfAConnectionToOwnListenerIsThisProcesssUser) {
  struct Row {
    const char* what;
    const char* listen;
    int family;
    bool accept;
  };
  const Row rows[] = {
      {"IPv4, accepted", "127.0.0.1", AF_INET, true},
      {"IPv4, waiting in the queue", "127.0.0.1", AF_INET, false},
      {"IPv6, accepted", "::1", AF_INET6, true},
      {"IPv6, waiting in the queue", "::1", AF_INET6, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sockaddr_storage bound{};
    auto listener = listen_on(row.listen, bound);
    if (!listener && row.family == AF_INET6) {
      std::printf("no IPv6 loopback here: %s not tried\n", row.what);
      continue;
    }
    ASSERT_TRUE(listener) << std::strerror(errno);
    auto client = connected(row.family, row.listen, port_of(bound));
    ASSERT_TRUE(client) << std::strerror(errno);
    Fd accepted;
    if (row.accept) {
      accepted = Fd(::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_GE(accepted.fd, 0);
    }
    const auto owner = server_owner(client->fd);
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, ::geteuid());
  }
}

// Another account's server is that account's, whether it took the
// connection or leaves it waiting (a connection nobody accepted yet has no
// owner of its own, which the kernel reports as root); and a connection an
// account accepted from this process's listener is the accepting account's.
TEST(SocketOwner, TheServerEndOfAnotherAccountsServerIsThatAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "a server of another account needs root";
  qn::testing::ScopedSystemAccount account("qntplatsrvown");
  ASSERT_TRUE(account.made()) << account.error();
  using Accepting = qn::testing::ForeignListener::Accepting;
  for (const Accepting accepting : {Accepting::at_once, Accepting::never}) {
    SCOPED_TRACE(accepting == Accepting::at_once ? "accepting at once" : "never accepting");
    qn::testing::ForeignListener server(account.ids().uid, account.ids().gid, accepting);
    ASSERT_TRUE(server.listening()) << server.error();
    auto client = connected(AF_INET, "127.0.0.1", server.port());
    ASSERT_TRUE(client) << std::strerror(errno);
    const auto owner = server_owner(client->fd);
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, account.ids().uid);
  }

  sockaddr_storage bound{};
  auto listener = listen_on("127.0.0.1", bound);
  ASSERT_TRUE(listener);
  auto client = connected(AF_INET, "127.0.0.1", port_of(bound));
  ASSERT_TRUE(client);
  // A socket belongs to the file-system user of the thread that makes it:
  // the accepting thread takes the account's for the accept alone.
  Fd accepted;
  std::thread([&] {
    ::setfsuid(account.ids().uid);
    accepted = Fd(::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC));
    ::setfsuid(0);
  }).join();
  ASSERT_GE(accepted.fd, 0);
  const auto owner = server_owner(client->fd);
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(*owner, account.ids().uid);
}

// A server end closed by its process, a connection reset by its server, and
// ends that are not numeric addresses have no owner.
TEST(SocketOwner, AServerEndClosedOrGoneHasNoOwner) {
  sockaddr_storage bound{};
  auto listener = listen_on("127.0.0.1", bound);
  ASSERT_TRUE(listener);

  auto closed = connect_to(*listener, AF_INET, "127.0.0.1", port_of(bound));
  ASSERT_TRUE(closed);
  ASSERT_TRUE(server_owner(closed->client.fd));
  closed->accepted = Fd();  // closed in the orderly way: the kernel still finishes the close
  EXPECT_FALSE(server_owner(closed->client.fd));

  // The listener goes with a connection in its queue: the connection is reset.
  auto waiting = connected(AF_INET, "127.0.0.1", port_of(bound));
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(server_owner(waiting->fd));
  listener = std::nullopt;
  EXPECT_FALSE(server_owner(waiting->fd));

  const auto named = qn::platform::tcp_server_owner({"localhost", 1}, {"localhost", 80});
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().text().find("socket owner: "), std::string::npos) << named.error().text();
  EXPECT_FALSE(qn::platform::tcp_server_owner({"127.0.0.1", 40000}, {"::1", 80}));
}

// The owner of the local socket a datagram socket is connected to, as the
// kernel tells it (SO_PEERCRED tells nothing of a datagram socket): this
// process's user for a socket it bound, at a path or in the abstract
// namespace; another user's for one that user made, whoever holds it now;
// none for a socket that is not connected or whose peer is closed.
TEST(SocketOwner, TheLocalSocketADatagramSocketIsConnectedToIsItsMakersUser) {
  constexpr std::uint32_t kStranger = 3210987;  // a user id no account has
  qn::testing::TempDir dir;
  // Another user binds a path in a folder of hers, under one she may pass.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const std::string tag = std::to_string(::getpid());
  struct Row {
    std::string name;
    std::string address;
    bool hers;
  };
  const std::vector<Row> rows = {
      {"own path", (dir.path() / "own").string(), false},
      {"own abstract", "@qn-owner-own-" + tag, false},
      {"her path", (dir.path() / "hers" / "notify").string(), true},
      {"her abstract", "@qn-owner-hers-" + tag, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.hers && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << row.name << ": a socket of another user needs root\n";
      continue;
    }
    std::optional<qn::testing::ForeignDatagramSocket> hers;
    std::optional<Fd> own;
    if (row.hers) {
      const auto folder = fs::path(row.address).parent_path();
      if (row.address[0] != '@') {
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), kStranger, kStranger), 0);
      }
      hers.emplace(kStranger, kStranger, row.address);
      ASSERT_TRUE(hers->made()) << hers->error();
    } else {
      own.emplace(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const auto [at, length] = unix_address(row.address);
      ASSERT_EQ(::bind(own->fd, reinterpret_cast<const sockaddr*>(&at), length), 0) << std::strerror(errno);
    }
    Fd sender(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto [at, length] = unix_address(row.address);
    ASSERT_EQ(::connect(sender.fd, reinterpret_cast<const sockaddr*>(&at), length), 0) << std::strerror(errno);
    const auto owner = qn::platform::unix_peer_owner(sender.fd);
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, row.hers ? kStranger : ::geteuid());

    // Its peer closed: no owner.
    hers.reset();
    own.reset();
    const auto closed = qn::platform::unix_peer_owner(sender.fd);
    EXPECT_FALSE(closed) << *closed;
  }
  Fd alone(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto unconnected = qn::platform::unix_peer_owner(alone.fd);
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error().text(), "socket owner: the socket is not connected");
  Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto not_socket = qn::platform::unix_peer_owner(file.fd);
  ASSERT_FALSE(not_socket);
  EXPECT_EQ(not_socket.error().text(), "socket owner: not a socket");
}

}  // namespace
