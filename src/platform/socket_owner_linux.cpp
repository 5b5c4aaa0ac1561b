// The owner of a TCP connection's other end through NETLINK_SOCK_DIAG.
#include "platform/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace qn::platform {
namespace {

// One end of a connection as inet_diag names it: the address in network
// order (an IPv4 address in the first word), the port in network order.
struct End {
  std::uint8_t family = 0;
  std::uint32_t address[4] = {};
  std::uint16_t port = 0;  // network order
};

// The end from a socket address; an IPv4-mapped IPv6 address is taken as the
// IPv4 address it maps, which the kernel's IPv4 lookup finds whichever
// family the socket at that end has.
bool end_of(const sockaddr_storage& sa, End& out) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    out.family = AF_INET;
    out.address[0] = in.sin_addr.s_addr;
    out.port = in.sin_port;
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    out.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(&out.address[0], &in6.sin6_addr.s6_addr[12], 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.address, in6.sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

// Whether an address of the kernel's answer, for a socket of `family`, is
// the end's: an IPv6 socket on an IPv4-mapped address is named by it.
bool same_address(std::uint8_t family, const std::uint32_t (&named)[4], const End& end) {
  if (family == end.family) return std::memcmp(named, end.address, end.family == AF_INET ? 4 : 16) == 0;
  if (family != AF_INET6 || end.family != AF_INET) return false;
  return named[0] == 0 && named[1] == 0 && named[2] == htonl(0xFFFF) && named[3] == end.address[0];
}

}  // namespace

Result<std::uint32_t> tcp_peer_owner(int fd) {
  sockaddr_storage mine{};
  sockaddr_storage theirs{};
  socklen_t mine_length = sizeof mine;
  socklen_t theirs_length = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_length) != 0)
    return last_os_error().context("socket owner: own address");
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_length) != 0)
    return last_os_error().context("socket owner: peer address");
  End local;
  End peer;
  if (!end_of(mine, local) || !end_of(theirs, peer) || local.family != peer.family)
    return Error("socket owner: not a TCP connection over IPv4 or IPv6");

  // The socket sought is the peer's: its source is the peer's end, its
  // destination ours.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = peer.family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  ask.request.id.idiag_sport = peer.port;
  ask.request.id.idiag_dport = local.port;
  std::memcpy(ask.request.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(ask.request.id.idiag_dst, local.address, sizeof local.address);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return last_os_error().context("socket owner: socket diagnostics");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return last_os_error().context("socket owner: socket diagnostics");

  // The kernel answers while handling the request: the answer is queued by
  // the time sendto returns.
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(diag.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return last_os_error().context("socket owner: socket diagnostics");
  auto length = static_cast<unsigned int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error("socket owner: a short answer");
      // ENOENT: no socket at the other end any more.
      return os_error(e->error < 0 ? -e->error : EIO).context("socket owner");
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the socket asked for, and only one a process still holds: a
    // socket its process has closed (left to finish its close, or in
    // TIME_WAIT) has no inode, and the kernel reports its owner as 0.
    if (m->id.idiag_sport != peer.port || m->id.idiag_dport != local.port ||
        !same_address(m->idiag_family, m->id.idiag_src, peer) || !same_address(m->idiag_family, m->id.idiag_dst, local))
      continue;
    if (m->idiag_inode == 0 || m->idiag_state == TCP_TIME_WAIT || m->idiag_state == TCP_CLOSE)
      return Error("socket owner: the connection's other end is closed");
    return Result<std::uint32_t>(m->idiag_uid);
  }
  return Error("socket owner: the kernel did not name the connection's other end");
}

}  // namespace qn::platform
