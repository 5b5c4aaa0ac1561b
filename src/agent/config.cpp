#include "agent/config.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/mask.hpp"
#include "core/unicode_props.hpp"
#include "core/utf8.hpp"

namespace qn::agent {

namespace state {
std::filesystem::path default_state_dir() { return "/var/lib/quarnel-agent"; }
std::filesystem::path default_config_path() { return "/etc/quarnel-agent/agent.toml"; }
}  // namespace state

namespace {

bool is_ipv4_loopback(std::string_view host) {
  // Four dotted decimals, the first 127, each 0..255 without leading zeros.
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    const std::string_view part = host.substr(i, j - i);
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
  if (url.substr(0, prefix.size()) != prefix) return false;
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
    authority = rest;
  } else {
    const auto colon = host.find(':');
    authority = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    host = host.substr(0, colon);
    std::string lower;
    for (char c : host) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "localhost" && !is_ipv4_loopback(host)) return false;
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

qn::Result<AgentConfig> resolve_config(FileConfig file, ConfigOverrides o) {
  AgentConfig c;
  // 1-2: the server.
  std::optional<std::string> url = o.server_url ? o.server_url : file.server_url;
  if (!url) return qn::make_error("server_url is not set (config file, --server-url or QUARNEL_SERVER_URL)");
  const bool https = url->rfind("https://", 0) == 0;
  const bool http = url->rfind("http://", 0) == 0;
  if (!https && !http) return qn::make_error("server_url must be an http(s) URL");
  // Tokens and secret values travel to the server: plain http only where
  // the traffic never leaves this computer.
  if (http && !is_loopback_http_url(*url)) {
    return qn::make_error(
        "server_url must use https unless the server is on this computer (http only for localhost, 127.0.0.1 "
        "and [::1])");
  }
  c.server_url = std::move(*url);

  // 3: the enrollment token.
  std::optional<std::string> token;
  if (o.enrollment_token) {
    token = std::move(o.enrollment_token);
  } else if (file.enrollment_token) {
    token = std::move(file.enrollment_token);
  } else if (file.enrollment_token_file) {
    auto text = read_file_utf8(*file.enrollment_token_file);
    // A runner that has enrolled needs no token: a token file that is gone
    // (deleted after enrollment, or never written) does not stop its start.
    const std::filesystem::path state_dir =
        o.state_dir ? *o.state_dir : file.state_dir ? *file.state_dir : state::default_state_dir();
    struct stat st {};
    if (!text && ::stat(file.enrollment_token_file->c_str(), &st) != 0 && errno == ENOENT &&
        ::stat((state_dir / "state.json").c_str(), &st) == 0) {
      text = qn::Result<std::string>(boost::system::in_place_value, std::string());
    }
    if (!text) {
      return qn::make_error(
          fmt::format("{}: {}", qn::utf8::lossy(file.enrollment_token_file->string()), text.error().message));
    }
    token = std::string(qn::unicode::trim_white(*text));
  }
  if (token && !token->empty()) {
    // Masked from now on in everything the agent writes.
    qn::protect_value("enrollment_token", *token);
    c.enrollment_token = std::move(token);
  }

  // 4: concurrency.
  c.concurrency = o.concurrency ? *o.concurrency : file.concurrency ? *file.concurrency : 2;
  if (c.concurrency == 0) return qn::make_error("concurrency must be at least 1");

  // 5: exploration.
  const bool explore = o.explore || file.explore.value_or(false);
  if (explore) {
    c.explore_sessions = o.explore_sessions ? *o.explore_sessions : file.explore_sessions ? *file.explore_sessions : 2;
    if (c.explore_sessions == 0) return qn::make_error("explore_sessions must be at least 1");
  } else {
    c.explore_sessions = 0;
  }

  // 6: the desktop user, kept as written unless blank.
  std::optional<std::string> user = o.desktop_user ? o.desktop_user : file.desktop_user;
  if (user && !qn::unicode::trim_white(*user).empty()) c.desktop_user = std::move(user);

  // 7: the apps; only the command-line form is split and trimmed.
  if (o.desktop_apps) {
    std::string_view rest = *o.desktop_apps;
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view piece = qn::unicode::trim_white(rest.substr(0, comma));
      if (!piece.empty()) c.desktop_apps.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    c.desktop_apps = std::move(file.desktop_apps);
  }

  // 8.
  if (c.desktop_user && c.desktop_apps.empty()) {
    return qn::make_error(
        "desktop_user is set but desktop_apps lists no app (names from `quarnel-agent desktop apps`, or \"*\")");
  }

  // 9-12.
  c.state_dir = o.state_dir ? *o.state_dir : file.state_dir ? *file.state_dir : state::default_state_dir();
  c.chromium = o.chromium ? o.chromium : file.chromium;
  c.client_cert = o.client_cert ? o.client_cert : file.client_cert;
  c.client_key = o.client_key ? o.client_key : file.client_key;
  c.ca_cert = o.ca_cert ? o.ca_cert : file.ca_cert;
  c.no_sandbox = o.no_sandbox || file.no_sandbox.value_or(false);
  c.chromium_args = std::move(file.chromium_args);
  return c;
}

qn::Result<AgentConfig> load_run_config(RunArgs args, const std::filesystem::path& default_path) {
  FileConfig file;
  if (args.config) {
    auto read = read_file_config(*args.config);
    if (!read) return read.error();
    file = std::move(*read);
  } else {
    struct stat st {};
    if (::stat(default_path.c_str(), &st) == 0) {
      auto read = read_file_config(default_path);
      if (!read) return read.error();
      file = std::move(*read);
    }
  }
  return resolve_config(std::move(file), std::move(args));  // the layer over the file
}

qn::Result<AgentConfig> load_config(const std::optional<std::filesystem::path>& path) {
  auto read = read_file_config(path ? *path : state::default_config_path());
  if (!read) return read.error();
  return resolve_config(std::move(*read), ConfigOverrides{});
}

}  // namespace qn::agent
