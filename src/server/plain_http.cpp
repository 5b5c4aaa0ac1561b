/*
 * Judges a server_url from its raw text, and a connected socket from its two ends, before plain
 * http may carry a request. check_plain_http first settles whether the URL counts as http, by
 * prefix or by the URL parser, then lets it pass only if the literal matcher is_loopback_http_url
 * accepts it. The parser can thus only add refusals, never allow a form the matcher turned down.
 * check_server_owner stands apart and belongs after the connect, when both ends are known.
 */
#include "server/plain_http.hpp"

#include <fmt/format.h>

#include "core/url.hpp"

namespace qn::server {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so the prefix must be given in lower case or it cannot match.
bool starts_with_lower(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

bool is_ipv4_loopback(std::string_view host) {
  // Four dotted decimals, the first 127, each 0..255 without leading zeros.
  int parts = 0;
  std::size_t i = 0;
  // The bound is inclusive so that a trailing dot is seen: for "127.0.0.1." the last round starts
  // at i == size, finds an empty part and refuses the host.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    const std::string_view part = host.substr(i, j - i);
    // At most three digits keep v below 1000, so it cannot overflow before the range check.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_http_url(std::string_view url) {
  constexpr std::string_view prefix = "http://";
  if (!starts_with_lower(url, prefix)) return false;
  std::string_view authority = url.substr(prefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // No user information and nothing a URL reader could take for a separator.
  if (authority.find_first_of("@\\ \t\r\n%") != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (host != "[::1]") return false;
    // From here on `authority` holds only what follows the host, so "[::1]:8080" leaves ":8080"
    // for the port check below both branches.
    authority = rest;
  } else {
    const auto colon = host.find(':');
    authority = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    host = host.substr(0, colon);
    const bool localhost = host.size() == 9 && starts_with_lower(host, "localhost");
    if (!localhost && !is_ipv4_loopback(host)) return false;
  }
  // An optional port: ":" and decimal digits.
  if (!authority.empty()) {
    if (authority.front() != ':') return false;
    for (char c : authority.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

Result<void> check_plain_http(std::string_view server_url) {
  bool plain = starts_with_lower(server_url, "http:");
  if (!plain) {
    auto parsed = url::parse(server_url);
    plain = parsed && parsed->scheme == "http";
  }
  if (plain && !is_loopback_http_url(server_url)) return make_error(std::string(kPlainHttpRefused));
  return {};
}

Result<void> check_server_owner(const platform::TcpEnd& local, const platform::TcpEnd& server,
                                std::uint32_t agent_uid) {
  // An owner that cannot be found is an error, not a pass, so the caller must drop the connection
  // in that case too.
  const auto owner = platform::tcp_server_owner(local, server);
  if (!owner) {
    return make_error(fmt::format("the owner of port {} on this computer is not known ({}): nothing was sent",
                                  server.port, owner.error().text()));
  }
  if (*owner != 0 && *owner != agent_uid) {
    return make_error(fmt::format(
        "port {} on this computer belongs to uid {}, neither root nor this agent's user: nothing was sent",
        server.port, *owner));
  }
  return {};
}

}  // namespace qn::server
