#include "agent/config.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/mask.hpp"
#include "core/unicode_props.hpp"
#include "core/utf8.hpp"
#include "platform/trusted_file.hpp"
#include "server/plain_http.hpp"

namespace qn::agent {

namespace state {
std::filesystem::path default_state_dir() { return "/var/lib/quarnel-agent"; }
std::filesystem::path default_config_path() { return "/etc/quarnel-agent/agent.toml"; }
}  // namespace state

qn::Result<AgentConfig> resolve_config(FileConfig file, ConfigOverrides o) {
  AgentConfig c;
  // The server.
  std::optional<std::string> url = o.server_url ? o.server_url : file.server_url;
  if (!url) return qn::make_error("server_url is not set (config file, --server-url or QUARNEL_SERVER_URL)");
  if (url->rfind("https://", 0) != 0 && url->rfind("http://", 0) != 0) return qn::make_error("server_url must be an http(s) URL");
  // Tokens and secret values travel to the server: plain http only where
  // the traffic never leaves this computer.
  if (auto plain = qn::server::check_plain_http(*url); !plain) return plain.error();
  c.server_url = std::move(*url);

  // The enrollment token.
  std::optional<std::string> token;
  if (o.enrollment_token) {
    token = std::move(o.enrollment_token);
  } else if (file.enrollment_token) {
    token = std::move(file.enrollment_token);
  } else if (file.enrollment_token_file) {
    // The token file is a credential: one that others may read or write, or
    // that another user owns, is refused before it is read.
    auto read = qn::platform::read_trusted_file(
        *file.enrollment_token_file, {"enrollment token file", "token file", "it holds the enrollment token"},
        qn::platform::FileTrust::credential);
    if (!read && read.error().fault == qn::platform::TrustedFileError::Fault::refused) {
      return qn::make_error(read.error().message);
    }
    qn::Result<std::string> text =
        read ? qn::Result<std::string>(boost::system::in_place_value, std::move(read->bytes))
             : qn::Result<std::string>(qn::make_error(read.error().message));
    if (text && !qn::utf8::is_valid(*text)) text = qn::make_error(std::string(kNotUtf8));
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

  // Concurrency.
  c.concurrency = o.concurrency ? *o.concurrency : file.concurrency ? *file.concurrency : 2;
  if (c.concurrency == 0) return qn::make_error("concurrency must be at least 1");

  // Exploration.
  const bool explore = o.explore || file.explore.value_or(false);
  if (explore) {
    c.explore_sessions = o.explore_sessions ? *o.explore_sessions : file.explore_sessions ? *file.explore_sessions : 2;
    if (c.explore_sessions == 0) return qn::make_error("explore_sessions must be at least 1");
  } else {
    c.explore_sessions = 0;
  }

  // The desktop user, kept as written unless blank.
  std::optional<std::string> user = o.desktop_user ? o.desktop_user : file.desktop_user;
  if (user && !qn::unicode::trim_white(*user).empty()) c.desktop_user = std::move(user);

  // The apps; only the command-line form is split and trimmed.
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

  // A desktop user needs the apps its journeys may start.
  if (c.desktop_user && c.desktop_apps.empty()) {
    return qn::make_error(
        "desktop_user is set but desktop_apps lists no app (names from `quarnel-agent desktop apps`, or \"*\")");
  }

  // The state folder, Chromium, the TLS files and the sandbox.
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

qn::Result<qn::host::WrittenSettings> read_install_settings(const std::filesystem::path& path) {
  auto read = read_file_config(path);
  if (!read) return read.error();
  qn::host::WrittenSettings kept;
  kept.server_url = std::move(read->server_url);
  kept.ca_cert = std::move(read->ca_cert);
  kept.client_cert = std::move(read->client_cert);
  kept.client_key = std::move(read->client_key);
  kept.explore = read->explore.value_or(false);
  kept.desktop_user = std::move(read->desktop_user);
  kept.desktop_apps = std::move(read->desktop_apps);
  return kept;
}

}  // namespace qn::agent
