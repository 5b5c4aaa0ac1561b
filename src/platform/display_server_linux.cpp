// Who serves an X display: the maker of the listening socket that holds its
// abstract name, through NETLINK_SOCK_DIAG's Unix sockets, and the owner of
// its socket file.
#include "platform/display_server.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"
#include "platform/unique_fd.hpp"

namespace qn::platform {

namespace {

// Where the X library looks for the local display N: the abstract name and
// the file are both this path.
std::string socket_path(std::uint32_t number) { return fmt::format("/tmp/.X11-unix/X{}", number); }

// The sockets that hold one name, as the kernel describes them.
struct Holders {
  // Stream sockets bound to the name: whether each listens, and its maker.
  struct Holder {
    bool listening = false;
    std::uint32_t uid = 0;
  };
  std::vector<Holder> sockets;
};

// The attribute `type` of a socket's description; null when it has none.
const rtattr* attribute(const nlmsghdr* h, unsigned short type) {
  const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  auto length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
  for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == type) return a;
  }
  return nullptr;
}

// Every stream socket bound to the abstract name `name` (without its
// leading NUL), from a dump of the kernel's Unix sockets in this network
// namespace (abstract names are per namespace, as the X library's lookup).
Result<Holders> abstract_holders(std::string_view name) {
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0U;
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;

  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return last_os_error().context("socket diagnostics");
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return last_os_error().context("socket diagnostics");

  std::string wanted(1, '\0');
  wanted += name;
  Holders out;
  // A dump comes in parts, each recv one or more messages, until DONE.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t n = ::recv(diag.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error().context("socket diagnostics");
    }
    if (n == 0) return Error("socket diagnostics: the kernel ended its answer early");
    auto length = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Error("socket diagnostics: a short answer");
        return os_error(e->error < 0 ? -e->error : EIO).context("socket diagnostics");
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (m->udiag_type != SOCK_STREAM) continue;
      const rtattr* bound = attribute(h, UNIX_DIAG_NAME);
      if (bound == nullptr) continue;
      const std::string_view named(static_cast<const char*>(RTA_DATA(bound)), RTA_PAYLOAD(bound));
      if (named != wanted) continue;
      // A connection accepted from the listener carries its name too: it is
      // the listener's, and says nothing of its own.
      if (m->udiag_state != TCP_LISTEN && m->udiag_state != TCP_CLOSE) continue;
      const rtattr* maker = attribute(h, UNIX_DIAG_UID);
      if (maker == nullptr || RTA_PAYLOAD(maker) < sizeof(std::uint32_t)) {
        return Error("socket diagnostics: the kernel does not tell a socket's user");
      }
      std::uint32_t uid = 0;
      std::memcpy(&uid, RTA_DATA(maker), sizeof uid);
      out.sockets.push_back({m->udiag_state == TCP_LISTEN, uid});
    }
  }
}

DisplayServer server_of(std::uint32_t uid) {
  DisplayServer out;
  out.uid = uid;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    out.user = utf8::lossy(found->pw_name);
  }
  return out;
}

std::string described(const DisplayServer& s) {
  return s.user.empty() ? fmt::format("uid {}", s.uid) : fmt::format("{} (uid {})", s.user, s.uid);
}

ForeignDisplay foreign(ForeignDisplay::Kind kind, std::string text, std::optional<DisplayServer> server = {}) {
  ForeignDisplay out;
  out.kind = kind;
  out.server = std::move(server);
  out.text = std::move(text);
  return out;
}

}  // namespace

std::string DisplayServer::shown() const { return user.empty() ? fmt::format("uid {}", uid) : user; }

std::optional<std::uint32_t> local_display_number(std::string_view display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  std::string_view rest = display.substr(colon + 1);
  // The screen does not change the display.
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
    const std::string_view screen = rest.substr(dot + 1);
    if (screen.empty() || screen.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  for (char c : rest) number = number * 10 + static_cast<std::uint32_t>(c - '0');
  return number;
}

std::optional<ForeignDisplay> foreign_display(std::string_view display) {
  using Kind = ForeignDisplay::Kind;
  const std::string shown = utf8::lossy(display);
  const auto number = local_display_number(display);
  if (!number) {
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos || display.substr(0, colon).empty() || display.substr(0, colon) == "unix") {
      return foreign(Kind::network, fmt::format("DISPLAY {} names no X display", shown));
    }
    return foreign(Kind::network,
                   fmt::format("display {} is reached over the network, where any user may serve it", shown));
  }
  const std::string path = socket_path(*number);
  auto holders = abstract_holders(path);
  if (!holders) {
    return foreign(Kind::unknown, fmt::format("who serves display {} cannot be told: {}", shown, holders.error().text()));
  }
  // The name's holder first: it is what the X library reaches.
  for (const auto& h : holders->sockets) {
    if (h.uid == 0) continue;
    DisplayServer server = server_of(h.uid);
    std::string text = h.listening ? fmt::format("display {} is served by {}", shown, described(server))
                                   : fmt::format("the socket of display {} (@{}) is held by {}", shown, path,
                                                 described(server));
    return foreign(Kind::other_user, std::move(text), std::move(server));
  }
  const bool listened = std::any_of(holders->sockets.begin(), holders->sockets.end(),
                                    [](const Holders::Holder& h) { return h.listening; });
  struct stat st {};
  const bool file = ::lstat(path.c_str(), &st) == 0;
  if (!listened) {
    if (!file) return foreign(Kind::unserved, fmt::format("nothing serves display {} on this computer", shown));
    return foreign(Kind::free_name,
                   fmt::format("display {} has no listener of root's under its abstract name @{}, which any user may "
                               "take",
                               shown, path));
  }
  if (file) {
    // For a client that knows the file alone: it must be root's, where no
    // one else may replace it.
    if (st.st_uid != 0) {
      DisplayServer server = server_of(st.st_uid);
      return foreign(Kind::other_user,
                     fmt::format("the socket file {} of display {} is {}'s", path, shown, described(server)),
                     std::move(server));
    }
    if (!S_ISSOCK(st.st_mode)) {
      return foreign(Kind::free_name, fmt::format("{} of display {} is not a socket", path, shown));
    }
    if (auto way = check_way_to_file(path, "the socket file of display " + shown); !way) {
      return foreign(Kind::free_name, way.error().text());
    }
  }
  return std::nullopt;
}

}  // namespace qn::platform
