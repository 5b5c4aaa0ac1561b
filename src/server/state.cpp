#include "server/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "platform/own_folder.hpp"
#include "platform/trusted_file.hpp"
#include "platform/write_atomic.hpp"
#include "server/read_kit.hpp"

namespace qn::server::state {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

std::string os_text(int err) { return std::generic_category().message(err); }

// Reads the whole file; nullopt when it does not exist. A link is not
// followed, and only a regular file of this user is read.
Result<std::optional<std::string>, StateFileError> read_file(const fs::path& path) {
  auto bytes = platform::read_own_file(AT_FDCWD, path);
  if (!bytes) return StateFileError{LoadFault::unreadable, fmt::format("{}: {}", shown(path), bytes.error().message)};
  return std::move(*bytes);
}

template <class T, class F>
Result<std::optional<T>, StateFileError> load(const fs::path& path, F read) {
  auto bytes = read_file(path);
  if (!bytes) return bytes.error();
  if (!*bytes) return std::optional<T>();
  auto record = kit::read_whole<T>(**bytes, read);
  if (!record) return StateFileError{LoadFault::unparsable, fmt::format("{}: {}", shown(path), record.error().text())};
  return std::optional<T>(std::move(*record));
}

Result<void, strict_json::ReadError> read_state_at(kit::Reader& r, State& out) {
  using namespace kit;
  static const std::array<Field<State>, 3> kFields = {
      Field<State>{"server_url", Need::required, +[](Reader& r, State& o) { return read_text(r, o.server_url); }},
      Field<State>{"instance_id", Need::required, +[](Reader& r, State& o) { return read_text(r, o.instance_id); }},
      Field<State>{"token", Need::required, +[](Reader& r, State& o) { return read_text(r, o.token); }},
  };
  return read_record(r, out, "State", kFields);
}

Result<void, strict_json::ReadError> read_applied_at(kit::Reader& r, Applied& out) {
  using namespace kit;
  static const std::array<Field<Applied>, 2> kFields = {
      Field<Applied>{"artifact", Need::required, +[](Reader& r, Applied& o) { return read_text(r, o.artifact); }},
      Field<Applied>{"config", Need::required,
                     +[](Reader& r, Applied& o) { return read_helper_config_at(r, o.config); }},
  };
  return read_record(r, out, "Applied", kFields);
}

std::string indented(const OJson& v) { return v.dump(2, ' ', false, OJson::error_handler_t::replace); }

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Writes `bytes` as the file `path` of the state folder `dir`, which is
// made when it is missing (0700, missing parents 0755); one that exists
// must be this user's folder, not a link, and is made owner-only. The file
// is written in the folder that was checked.
Result<void> write_state_file(const fs::path& dir, const fs::path& path, std::string_view bytes) {
  auto folder = platform::open_own_folder(dir);
  if (!folder) return folder.error();
  return platform::write_atomic_at(folder->get(), dir, path.filename().string(), bytes);
}

}  // namespace

fs::path default_state_dir() { return "/var/lib/quarnel-agent"; }
fs::path default_config_path() { return "/etc/quarnel-agent/agent.toml"; }
fs::path state_path(const fs::path& dir) { return dir / "state.json"; }
fs::path applied_path(const fs::path& dir) { return dir / "config.json"; }
fs::path results_dir(const fs::path& dir) { return dir / "results"; }
fs::path logs_dir(const fs::path& dir) { return dir / "logs"; }

Result<void> prepare_state_dir(const fs::path& dir) {
  using Kind = platform::OwnEntry::Kind;
  static constexpr platform::OwnEntry kRead[] = {
      {"state.json", Kind::file},      {"config.json", Kind::file},    {"results", Kind::folder},
      {"logs", Kind::folder},          {"enrollment-token", Kind::file}, {"install-record", Kind::file},
      {"agent.toml", Kind::file},
  };
  // Made, when missing, only where it would pass: the way is checked
  // before anything is made, and each folder is made through its parent's
  // descriptor, never through a link put there meanwhile.
  if (auto made = platform::open_checked_folder(dir, "state folder", 0755); !made) return made.error();
  if (auto checked = platform::check_own_folder(dir, "state folder", kRead); !checked) return checked;
  // The files that hold a credential give no one else any permission: a
  // runner token others can read lets them act as this runner.
  struct Credential {
    std::string_view file;
    platform::TrustedFileName name;
  };
  static constexpr Credential kCredentials[] = {
      {"state.json", {"state file", "state file", "it holds the runner's token"}},
      {"enrollment-token", {"enrollment token file", "token file", "it holds the enrollment token"}},
  };
  for (const Credential& c : kCredentials) {
    const fs::path path = dir / c.file;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const platform::Ownership ownership{st.st_uid, st.st_gid, static_cast<std::uint32_t>(st.st_mode & 07777)};
    if (auto fault = platform::trust_fault(ownership, path, c.name, platform::FileTrust::credential)) {
      return make_error(*fault);
    }
  }
  return {};
}

Result<std::optional<State>, StateFileError> load_state(const fs::path& dir) { return load<State>(state_path(dir), read_state_at); }
Result<std::optional<Applied>, StateFileError> load_applied(const fs::path& dir) { return load<Applied>(applied_path(dir), read_applied_at); }

namespace {

// What decides which server a URL names: the scheme and the host as the URL
// parser gives them (lower case; IPv4 and IPv6 addresses in their one
// form), the port with the scheme's default left out, and the rest with the
// path's trailing slashes dropped. None when the text does not parse.
std::optional<std::array<std::string, 5>> server_key(std::string_view text) {
  auto u = url::parse(text);
  if (!u) return std::nullopt;
  std::string path = u->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string rest = u->username + ":" + u->password + "?" + u->query.value_or("") + "#" + u->fragment.value_or("");
  return std::array<std::string, 5>{u->scheme, u->hostname(), u->port ? std::to_string(*u->port) : std::string(),
                                    std::move(path), std::move(rest)};
}

}  // namespace

bool same_server(std::string_view a, std::string_view b) {
  auto ka = server_key(a);
  auto kb = server_key(b);
  if (ka && kb) return *ka == *kb;
  return trim_slashes(a) == trim_slashes(b);
}

std::optional<State> identity_for(std::optional<State> stored, std::string_view server_url) {
  if (!stored || !same_server(stored->server_url, server_url)) return std::nullopt;
  return stored;
}

std::string state_text(const State& s) {
  OJson o = OJson::object();
  o["server_url"] = s.server_url;
  o["instance_id"] = s.instance_id;
  o["token"] = s.token;
  return indented(o);
}

std::string applied_text(const Applied& a) {
  OJson o = OJson::object();
  o["artifact"] = a.artifact;
  o["config"] = to_stored_value(a.config);
  return indented(o);
}

Result<void> save_state(const fs::path& dir, const State& s) {
  return write_state_file(dir, state_path(dir), state_text(s));
}

Result<void> save_applied(const fs::path& dir, const std::optional<Applied>& a) {
  if (!a) {
    if (::unlink(applied_path(dir).c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return make_error(os_text(errno));
  }
  return write_state_file(dir, applied_path(dir), applied_text(*a));
}

Result<fs::path> keep_aside(const fs::path& file) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock()->wall().time_since_epoch()).count();
  fs::path aside = file;
  aside += fmt::format(".bad-{}", ms);
  // What is set aside may still hold a token: it stays readable by this
  // user alone, whatever mode it had (a link is moved, never followed).
  if (auto own = platform::open_own_file(AT_FDCWD, file); own && *own) (void)::fchmod((*own)->get(), 0600);
  if (::rename(file.c_str(), aside.c_str()) != 0) return make_error(os_text(errno));
  return Result<fs::path>(boost::system::in_place_value, aside);
}

}  // namespace qn::server::state
