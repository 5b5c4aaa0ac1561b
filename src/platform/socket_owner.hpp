#pragma once
// Who is at the other end of a connection on this computer: the user that
// owns the socket there, asked of the kernel. A local service that must
// serve one process alone (the guard proxy serves the Chromium the agent
// started) checks each connection it accepts before it reads a byte of it;
// a client that must talk to one local server alone checks each connection
// it makes before it sends a byte on it.
#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace qn::platform {

// The user id owning the socket at the other end of the connected TCP socket
// `fd` (one this process accepted from a client on this computer), found
// through the kernel's socket diagnostics (NETLINK_SOCK_DIAG) by an exact
// lookup of that socket by its address and port pairs, IPv4 or IPv6 (an IPv6
// socket connected to an IPv4-mapped address is found too). The id is the
// one the socket was made with: a process of another user cannot borrow it.
// Fails with the system's text when the kernel does not answer, and when no
// process holds the other end any more (gone, or closed by its process and
// left to finish its close: the kernel then reports root as its owner): such
// a connection is to be refused. Does not block: the kernel answers the
// lookup at once.
Result<std::uint32_t> tcp_peer_owner(int fd);

// One end of a TCP connection: a numeric IPv4 or IPv6 address ("127.0.0.1",
// "::1") and a port.
struct TcpEnd {
  std::string address;
  std::uint16_t port = 0;
};

// The user id owning the server's end of a TCP connection that this process
// made to a server on this computer (`local` is this process's end, `server`
// the other), by the same exact lookups: the socket that accepted the
// connection, or, while the connection still waits in its listener's queue
// (not accepted yet, or held back until data comes), the listening socket,
// since whoever accepts it from there is given what this process sends.
// While a connection waits in a queue its listener cannot change: closing a
// listener resets the connections it holds, and no listener of another user
// can share its address and port. Fails when the server's end is closed or
// gone (its owner would be reported as root), when it is no socket of this
// computer, and when an address is not a numeric IPv4 or IPv6 address.
// Does not block.
Result<std::uint32_t> tcp_server_owner(const TcpEnd& local, const TcpEnd& server);

// The user id owning the local (AF_UNIX) socket that the connected socket
// `fd` of this process is connected to, a datagram socket's included (for
// which SO_PEERCRED tells nothing): the kernel's socket diagnostics name the
// peer of `fd`, then that peer's owner, each by an exact lookup of one
// socket by its inode. The owner is the user the socket was made as, which
// nobody can change afterwards; and while `fd` stays connected, what it sends
// goes to that socket alone, whoever binds the address meanwhile. Fails with
// the system's text when the kernel does not answer, and when `fd` is not
// connected or its peer is closed. Does not block.
Result<std::uint32_t> unix_peer_owner(int fd);

}  // namespace qn::platform
