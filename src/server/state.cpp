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
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
    if (err == ELOOP) {
      return StateFileError{LoadFault::unreadable, fmt::format("{}: a symbolic link, which is not followed", shown(path))};
    }
    return StateFileError{LoadFault::unreadable, fmt::format("{}: {}", shown(path), os_text(err))};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return StateFileError{LoadFault::unreadable, fmt::format("{}: {}", shown(path), os_text(err))};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return StateFileError{LoadFault::unreadable, fmt::format("{}: not a regular file", shown(path))};
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return StateFileError{LoadFault::unreadable, fmt::format("{}: owned by uid {}, not by this user ({})", shown(path),
                                                        st.st_uid, ::geteuid())};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return StateFileError{LoadFault::unreadable, fmt::format("{}: {}", shown(path), os_text(err))};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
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

// Makes the state directory when it is missing (0700, missing parents
// 0755). One that exists must be this user's folder, not a link; when
// others may enter it, it is made owner-only.
Result<void> make_state_dir(const fs::path& dir) {
  if (auto r = platform::make_private_dir(dir); !r) return make_error(r.error().message);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return make_error(fmt::format("{} is a symbolic link, which is not followed", shown(dir)));
    }
    return make_error(os_text(err));
  }
  struct stat st {};
  Result<void> out;
  if (::fstat(fd, &st) != 0) {
    out = make_error(os_text(errno));
  } else if (st.st_uid != ::geteuid()) {
    out = make_error(fmt::format("{} is owned by uid {}, not by this user ({})", shown(dir), st.st_uid, ::geteuid()));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    out = make_error(os_text(errno));
  }
  ::close(fd);
  return out;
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
  if (auto made = platform::make_private_dir(dir); !made) {
    return make_error(fmt::format("state folder {} cannot be made: {}", shown(dir), made.error().message));
  }
  return platform::check_own_folder(dir, "state folder", kRead);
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
  if (auto d = make_state_dir(dir); !d) return d;
  return platform::write_atomic(state_path(dir), state_text(s));
}

Result<void> save_applied(const fs::path& dir, const std::optional<Applied>& a) {
  if (!a) {
    if (::unlink(applied_path(dir).c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return make_error(os_text(errno));
  }
  if (auto d = make_state_dir(dir); !d) return d;
  return platform::write_atomic(applied_path(dir), applied_text(*a));
}

Result<fs::path> keep_aside(const fs::path& file) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock()->wall().time_since_epoch()).count();
  fs::path aside = file;
  aside += fmt::format(".bad-{}", ms);
  // What is set aside may still hold a token: it stays readable by this
  // user alone, whatever mode it had (a link is moved, never followed).
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0600);
    ::close(fd);
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) return make_error(os_text(errno));
  return Result<fs::path>(boost::system::in_place_value, aside);
}

}  // namespace qn::server::state
