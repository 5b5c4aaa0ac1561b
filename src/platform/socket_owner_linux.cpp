// The owner of a connection's other end through NETLINK_SOCK_DIAG.
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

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

// The end named by a numeric address and a port.
bool end_of(const TcpEnd& end, End& out) {
  sockaddr_storage sa{};
  auto& in = reinterpret_cast<sockaddr_in&>(sa);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
  if (::inet_pton(AF_INET, end.address.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(end.port);
  } else if (::inet_pton(AF_INET6, end.address.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(end.port);
  } else {
    return false;
  }
  return end_of(sa, out);
}

// A TCP socket as the kernel describes it.
struct Described {
  std::uint8_t state = 0;
  std::uint32_t inode = 0;  // 0: no process holds it
  std::uint32_t uid = 0;
};

// The kernel's exact lookup of one TCP socket, the one whose own end is
// `own` and whose other end is `other`. With `other.port` 0 no connection
// matches, and the kernel names the listener that would take a new
// connection to `own` (a listener on `own`'s address or on every address).
Result<Described> look_up(const End& own, const End& other) {
  const bool listener = other.port == 0;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = own.family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  ask.request.id.idiag_sport = own.port;
  ask.request.id.idiag_dport = other.port;
  std::memcpy(ask.request.id.idiag_src, own.address, sizeof own.address);
  std::memcpy(ask.request.id.idiag_dst, other.address, sizeof other.address);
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
      // ENOENT: no such socket (any more).
      return os_error(e->error < 0 ? -e->error : EIO).context("socket owner");
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the socket asked for: a listener on the port (on the address or
    // on every address), or the connection with both ends.
    if (m->id.idiag_sport != own.port) continue;
    if (listener ? m->idiag_state != TCP_LISTEN
                 : (m->id.idiag_dport != other.port || !same_address(m->idiag_family, m->id.idiag_src, own) ||
                    !same_address(m->idiag_family, m->id.idiag_dst, other)))
      continue;
    return Described{m->idiag_state, m->idiag_inode, m->idiag_uid};
  }
  return Error(listener ? "socket owner: the kernel did not name the port's listener"
                        : "socket owner: the kernel did not name the connection's other end");
}

// Whether a socket is closed by its process and left to the kernel to
// finish: it has no inode then, and the kernel reports its owner as 0.
bool closed(const Described& d) { return d.inode == 0 || d.state == TCP_TIME_WAIT || d.state == TCP_CLOSE; }

// The attributes of one local socket, found by its inode: `show` says which
// (UDIAG_SHOW_*); each attribute asked for that the kernel gave, as a 32-bit
// value, by its type (UNIX_DIAG_*).
struct UnixDescribed {
  std::optional<std::uint32_t> peer;  // UNIX_DIAG_PEER
  std::optional<std::uint32_t> uid;   // UNIX_DIAG_UID
};

Result<UnixDescribed> look_up_unix(std::uint32_t inode, std::uint32_t show) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0U;
  ask.request.udiag_ino = inode;
  ask.request.udiag_show = show;
  ask.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return last_os_error().context("socket owner: socket diagnostics");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return last_os_error().context("socket owner: socket diagnostics");

  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(diag.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return last_os_error().context("socket owner: socket diagnostics");
  auto length = static_cast<unsigned int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error("socket owner: a short answer");
      return os_error(e->error < 0 ? -e->error : EIO).context("socket owner");
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
    const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
    if (m->udiag_ino != inode) continue;
    UnixDescribed out;
    const auto* attr = reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof(unix_diag_msg));
    const auto* end = reinterpret_cast<const char*>(h) + h->nlmsg_len;
    while (attr + sizeof(nlattr) <= end) {
      const auto* a = reinterpret_cast<const nlattr*>(attr);
      if (a->nla_len < sizeof(nlattr) || attr + a->nla_len > end) break;
      if (a->nla_len >= NLA_HDRLEN + sizeof(std::uint32_t)) {
        std::uint32_t value = 0;
        std::memcpy(&value, attr + NLA_HDRLEN, sizeof value);
        if (a->nla_type == UNIX_DIAG_PEER) out.peer = value;
        if (a->nla_type == UNIX_DIAG_UID) out.uid = value;
      }
      attr += NLA_ALIGN(a->nla_len);
    }
    return out;
  }
  return Error("socket owner: the kernel did not name the socket");
}

}  // namespace

Result<std::uint32_t> unix_peer_owner(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_os_error().context("socket owner");
  if (!S_ISSOCK(st.st_mode)) return Error("socket owner: not a socket");
  const auto mine = look_up_unix(static_cast<std::uint32_t>(st.st_ino), UDIAG_SHOW_PEER);
  if (!mine) return mine.error();
  if (!mine->peer || *mine->peer == 0) return Error("socket owner: the socket is not connected");
  const auto peer = look_up_unix(*mine->peer, UDIAG_SHOW_UID);
  if (!peer) return peer.error();
  if (!peer->uid) return Error("socket owner: the kernel did not tell the peer's owner");
  return Result<std::uint32_t>(*peer->uid);
}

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

  // The socket sought is the peer's: its own end is the peer's end, its
  // other end ours.
  const auto found = look_up(peer, local);
  if (!found) return found.error();
  if (closed(*found)) return Error("socket owner: the connection's other end is closed");
  return Result<std::uint32_t>(found->uid);
}

Result<std::uint32_t> tcp_server_owner(const TcpEnd& local, const TcpEnd& server) {
  End mine;
  End theirs;
  if (!end_of(local, mine) || !end_of(server, theirs) || mine.family != theirs.family || mine.port == 0 ||
      theirs.port == 0)
    return Error("socket owner: not a TCP connection over IPv4 or IPv6");
  const auto found = look_up(theirs, mine);
  if (!found) return found.error();
  if (!closed(*found)) return Result<std::uint32_t>(found->uid);
  // Not accepted yet: a connection in its listener's queue (established,
  // or, held back until data comes, still a request) has no process of its
  // own, and what the kernel tells as its owner differs between kernels
  // (root on some): its listener is asked instead.
  if (found->inode == 0 && (found->state == TCP_ESTABLISHED || found->state == TCP_SYN_RECV)) {
    End queue = mine;
    queue.port = 0;
    const auto listener = look_up(theirs, queue);
    if (!listener) return listener.error();
    if (listener->inode == 0) return Error("socket owner: the port's listener is closed");
    return Result<std::uint32_t>(listener->uid);
  }
  return Error("socket owner: the connection's other end is closed");
}

}  // namespace qn::platform
