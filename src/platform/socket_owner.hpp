#pragma once
// Who is at the other end of a TCP connection on this computer: the user that
// owns the connecting socket, asked of the kernel. A local service that must
// serve one process alone (the guard proxy serves the Chromium the agent
// started) checks each connection it accepts before it reads a byte of it.
#include <cstdint>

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

}  // namespace qn::platform
