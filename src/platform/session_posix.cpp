// Sessions and accounts of this system: sessions from logind (the login
// records where it does not answer), accounts from the password database,
// starts as another account by switching ids in the child (root only) with
// the graphical environment of the session.
#include "platform/session.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/logind.hpp"
#include "platform/os_error.hpp"
#include "platform/proc_status.hpp"
#include "platform/process_io.hpp"
#include "platform/session_io.hpp"
#include "platform/unique_fd.hpp"

namespace qn::platform {

std::optional<std::string> read_proc_at(int dirfd, const char* name, std::size_t limit, struct stat* st) {
  const UniqueFd fd = open_fd(dirfd, name, O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  if (st != nullptr && ::fstat(fd.get(), st) != 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace qn::platform

namespace qn::platform::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "platform";
}  // namespace

// ---------------------------------------------------------------------------
// Process handles
// ---------------------------------------------------------------------------

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) native_ = std::exchange(other.native_, kInvalid);
  return *this;
}

// A process id needs no closing.
ProcessHandle::~ProcessHandle() = default;

namespace {

// The children started by spawn_as_user, by process id, until they are
// terminated: a ProcessHandle is only the id, the owning Process lives here.
std::mutex& started_mutex() {
  static std::mutex m;
  return m;
}
std::map<long, Process>& started() {
  static std::map<long, Process> m;
  return m;
}

}  // namespace

bool is_running(const ProcessHandle& process) {
  if (!process.valid()) return false;
  {
    std::lock_guard lock(started_mutex());
    auto it = started().find(process.native());
    if (it != started().end()) return it->second.is_running();
  }
  // WNOWAIT keeps an ended child collectable, so terminate_process still reaps it.
  siginfo_t info{};
  info.si_pid = 0;
  const int rc = ::waitid(P_PID, static_cast<id_t>(process.native()), &info,
                          WEXITED | WNOHANG | WNOWAIT);
  if (rc != 0) return false;  // not our child, or the query failed
  return info.si_pid == 0;    // nothing has ended yet
}

void terminate_process(ProcessHandle process) {
  if (!process.valid()) return;
  std::optional<Process> owned;
  {
    std::lock_guard lock(started_mutex());
    auto it = started().find(process.native());
    if (it != started().end()) {
      owned.emplace(std::move(it->second));
      started().erase(it);
    }
  }
  if (owned) {
    process.release();
    (void)owned->terminate();  // kills the group and reaps, outside the lock
    return;
  }
  const auto pid = static_cast<pid_t>(process.release());
  // The process leads its own group when it was started by us; reach the group first.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void kill_process(const ProcessHandle& process) noexcept {
  if (!process.valid()) return;
  {
    std::lock_guard lock(started_mutex());
    auto it = started().find(process.native());
    if (it != started().end()) {
      (void)it->second.kill();
      return;
    }
  }
  const auto pid = static_cast<pid_t>(process.native());
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// ---------------------------------------------------------------------------
// Sessions

namespace {

std::int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A time of the wall clock (microseconds since the epoch) on CLOCK_MONOTONIC;
// none for a time before the computer started.
std::optional<std::uint64_t> monotonic_of_realtime(std::int64_t realtime_usec) {
  const std::int64_t usec = realtime_usec - (clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC)) / 1000;
  if (usec <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(usec);
}

// The login records of users: one session each, active, no domain, the lock
// state unknown. The id is the record's session id (its process's when the
// record has none); the process is taken for the session's leader, and a
// line or host that names an X display (":0") for its display.
std::vector<UserSession> utmpx_sessions() {
  static std::mutex utmp_mutex;  // the utmpx calls keep a global cursor
  std::lock_guard lock(utmp_mutex);
  std::vector<UserSession> out;
  ::setutxent();
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    const std::string name(entry->ut_user, ::strnlen(entry->ut_user, sizeof entry->ut_user));
    if (name.empty()) continue;
    UserSession s;
    s.user = utf8::lossy(name);
    const auto session = static_cast<std::int64_t>(entry->ut_session);
    s.id = static_cast<std::uint32_t>(session != 0 ? session : entry->ut_pid);
    s.state = SessionState::Active;
    s.leader = entry->ut_pid > 0 ? static_cast<std::uint32_t>(entry->ut_pid) : 0;
    s.started_usec = monotonic_of_realtime(static_cast<std::int64_t>(entry->ut_tv.tv_sec) * 1'000'000 +
                                           static_cast<std::int64_t>(entry->ut_tv.tv_usec));
    const std::string line(entry->ut_line, ::strnlen(entry->ut_line, sizeof entry->ut_line));
    const std::string host(entry->ut_host, ::strnlen(entry->ut_host, sizeof entry->ut_host));
    if (line.starts_with(':')) {
      s.display = utf8::lossy(line);
    } else if (host.starts_with(':')) {
      s.display = utf8::lossy(host);
    }
    out.push_back(std::move(s));
  }
  ::endutxent();
  return out;
}

// logind's sessions; the login records when logind does not answer (said
// once in the log: a computer without logind has none for good).
SessionList system_sessions() {
  auto found = logind::list_sessions();
  if (!found) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      log::warn(kLogTarget,
                fmt::format("sessions: {}; the desktop user's session is taken from the login records (utmpx), "
                            "which tell neither its display nor whether it is locked",
                            found.error().text()));
    }
    return SessionList{utmpx_sessions(), SessionSource::login_records};
  }
  SessionList out;
  out.source = SessionSource::login_manager;
  for (const auto& entry : *found) {
    UserSession s = session_from_logind(entry);
    if (s.user.empty()) {
      if (auto account = user_token_of(entry.uid)) s.user = account->name;
    }
    if (s.user.empty()) continue;
    out.sessions.push_back(std::move(s));
  }
  return out;
}

}  // namespace

SessionList session_list(const SessionProvider& provider) {
  if (provider) return SessionList{sessions_from_raw(provider()), SessionSource::provider};
  return system_sessions();
}

std::vector<UserSession> list_sessions(const SessionProvider& provider) { return session_list(provider).sessions; }

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return utf8::lossy(buf);
}

// ---------------------------------------------------------------------------
// Accounts and starts as another account

namespace {

// One account from the password database, by name or by id.
template <class Lookup>
Result<UserToken> account(Lookup lookup) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = lookup(pw, buf, found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return os_error(rc);
    break;
  }
  if (!found) return os_error(ENOENT);
  UserToken t;
  t.name = pw.pw_name;
  t.uid = pw.pw_uid;
  t.gid = pw.pw_gid;
  t.home = pw.pw_dir ? pw.pw_dir : "";
  t.shell = pw.pw_shell ? pw.pw_shell : "";
  return t;
}


// The start of a process (field 22 of /proc/<pid>/stat: clock ticks since
// the computer started, suspended time included). The command's name, in
// parentheses, may hold spaces and parentheses of its own: the fields are
// counted from the last ')'.
std::optional<std::uint64_t> start_ticks(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  int field = 2;  // the command's name
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (value.empty()) break;
    if (++field == 22) {
      std::uint64_t ticks = 0;
      const auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (err != std::errc() || p != value.data() + value.size()) return std::nullopt;
      return ticks;
    }
  }
  return std::nullopt;
}

// Whether every user id of a process (real, effective, saved, file system:
// the Uid line of /proc/<pid>/status) is `uid`.
bool all_uids_are(std::string_view status, std::uint32_t uid) {
  const auto ids = status_uids(status);
  return ids && ids->size() == 4 && std::all_of(ids->begin(), ids->end(), [uid](std::uint32_t id) { return id == uid; });
}

// Whether a process that started `ticks` after the computer did was already
// running when a session started at `session_usec` of CLOCK_MONOTONIC: a
// session's first process registers the session, so it is older than it,
// while a process that took the id of a first process that has ended is
// younger. A process's start counts suspended time (CLOCK_BOOTTIME) and the
// session's does not: the session's is moved onto the boot clock by all the
// time suspended so far, which places it no earlier than it was.
bool started_before(std::uint64_t ticks, std::uint64_t session_usec) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return false;
  const std::int64_t tick_ns = 1'000'000'000 / hz;
  const std::int64_t suspended_ns = std::max<std::int64_t>(0, clock_ns(CLOCK_BOOTTIME) - clock_ns(CLOCK_MONOTONIC));
  const auto session_ns = static_cast<std::int64_t>(session_usec) * 1000 + suspended_ns;
  const auto process_ns = static_cast<std::int64_t>(ticks) * tick_ns;
  return process_ns <= session_ns;
}

// The longest environment read of a process.
constexpr std::size_t kEnvironLimit = 4u << 20;

// The variables of the environment of a session's leader (its
// /proc/<pid>/environ), when that process is the user's own and was running
// when the session started; none otherwise. Every file is read through one
// descriptor of the process's /proc folder: once the process has ended its
// folder answers nothing, even when a new process has its id. Its start and
// ids are read before and after the environment and must not have changed.
// Values are kept as they are: they go to a program of the same session.
std::optional<Environment> leader_environment(std::uint32_t pid, std::uint32_t uid,
                                              std::optional<std::uint64_t> session_usec) {
  if (pid == 0 || !session_usec) return std::nullopt;
  const UniqueFd proc = open_fd(AT_FDCWD, ("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY);
  if (!proc) return std::nullopt;
  // The process's start when it is the user's own; none otherwise.
  auto own_start = [&]() -> std::optional<std::uint64_t> {
    const auto status = read_proc_at(proc.get(), "status", 1u << 16);
    if (!status || !all_uids_are(*status, uid)) return std::nullopt;
    const auto stat = read_proc_at(proc.get(), "stat", 1u << 16);
    return stat ? start_ticks(*stat) : std::nullopt;
  };
  const auto before = own_start();
  if (!before || !started_before(*before, *session_usec)) return std::nullopt;
  struct stat st {};
  const auto bytes = read_proc_at(proc.get(), "environ", kEnvironLimit, &st);
  // The file is the process's owner's (root's for a process that may not
  // be looked into, which is not taken either).
  if (!bytes || st.st_uid != uid) return std::nullopt;
  if (own_start() != before) return std::nullopt;
  Environment env;
  std::size_t start = 0;
  while (start < bytes->size()) {
    std::size_t end = bytes->find('\0', start);
    if (end == std::string::npos) end = bytes->size();
    const std::string_view var(bytes->data() + start, end - start);
    if (const auto eq = var.find('='); eq != std::string_view::npos && eq > 0) {
      env.emplace_back(std::string(var.substr(0, eq)), std::string(var.substr(eq + 1)));
    }
    start = end + 1;
  }
  return env;
}

std::optional<std::string> lookup(const Environment& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// The supplementary groups of an account (its own group at least).
std::vector<gid_t> account_groups(const UserToken& token) {
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(token.name.c_str(), token.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(token.name.c_str(), token.gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  if (groups.empty()) groups.push_back(token.gid);
  return groups;
}

// What a D-Bus address escapes as %XX, decoded; none when it is broken.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    unsigned byte = 0;
    const auto [p, err] = std::from_chars(value.data() + i + 1, value.data() + i + 3, byte, 16);
    if (err != std::errc() || p != value.data() + i + 3) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

bool is_users(const std::optional<PlaceFacts>& facts, PlaceFacts::Kind kind, std::uint32_t uid) {
  return facts && facts->kind == kind && facts->owner == uid;
}

// Whether every address of a session bus address is a unix socket of the
// user's: "unix:path=..." naming a socket the user owns, or
// "unix:abstract=..." naming a listening abstract socket the user owns
// (a "guid" may be given besides). Anything else (tcp, a program to run,
// the keys only a server takes) is not taken.
bool users_bus(std::string_view address, std::uint32_t uid, const SessionPlaces& places) {
  if (address.empty()) return false;
  while (!address.empty()) {
    const auto semi = std::min(address.find(';'), address.size());
    const std::string_view entry = address.substr(0, semi);
    address.remove_prefix(std::min(semi + 1, address.size()));
    if (entry.empty()) continue;
    if (!entry.starts_with("unix:")) return false;
    std::string_view keys = entry.substr(5);
    std::optional<std::string> path;
    std::optional<std::string> abstract;
    while (!keys.empty()) {
      const auto comma = std::min(keys.find(','), keys.size());
      const std::string_view pair = keys.substr(0, comma);
      keys.remove_prefix(std::min(comma + 1, keys.size()));
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) return false;
      const std::string_view key = pair.substr(0, eq);
      auto value = unescape(pair.substr(eq + 1));
      if (!value || value->empty()) return false;
      if (key == "path" && !path) {
        path = std::move(value);
      } else if (key == "abstract" && !abstract) {
        abstract = std::move(value);
      } else if (key != "guid") {
        return false;
      }
    }
    if (path.has_value() == abstract.has_value()) return false;
    if (path) {
      if (!path->starts_with('/') || !places.at || !is_users(places.at(*path), PlaceFacts::Kind::socket, uid)) {
        return false;
      }
    } else if (!places.abstract_socket_owner || places.abstract_socket_owner(*abstract) != uid) {
      return false;
    }
  }
  return true;
}

// NLMSG_OK: the kernel's macro compares the message's unsigned length with
// the signed count of bytes left, which clang warns about where it expands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
bool netlink_ok(const nlmsghdr* h, int left) { return NLMSG_OK(h, left); }
#pragma GCC diagnostic pop

// The owner of a listening abstract unix socket, from the kernel's list of
// unix sockets (NETLINK_SOCK_DIAG): nothing is connected or opened.
std::optional<std::uint32_t> abstract_owner(const std::string& name) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << 10;  // listening (TCP_LISTEN)
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  const std::string wanted = std::string(1, '\0') + name;
  std::optional<std::uint32_t> owner;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); netlink_ok(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return owner;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      std::optional<std::string> found_name;
      std::optional<std::uint32_t> found_uid;
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(msg) + 1); RTA_OK(a, attr_left);
           a = RTA_NEXT(a, attr_left)) {
        const auto* data = static_cast<const char*>(RTA_DATA(a));
        const auto size = static_cast<std::size_t>(RTA_PAYLOAD(a));
        if (a->rta_type == UNIX_DIAG_NAME) {
          found_name.emplace(data, size);
        } else if (a->rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
          std::uint32_t uid = 0;
          std::memcpy(&uid, data, sizeof uid);
          found_uid = uid;
        }
      }
      if (found_name == wanted && found_uid && !owner) owner = found_uid;
    }
  }
}

// The places as whoever calls them sees them.
SessionPlaces system_places() {
  SessionPlaces places;
  places.at = [](const std::string& path) -> std::optional<PlaceFacts> {
    if (!path.starts_with('/')) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    PlaceFacts facts;
    if (S_ISDIR(st.st_mode)) {
      facts.kind = PlaceFacts::Kind::folder;
    } else if (S_ISSOCK(st.st_mode)) {
      facts.kind = PlaceFacts::Kind::socket;
    } else if (S_ISREG(st.st_mode)) {
      facts.kind = PlaceFacts::Kind::file;
    }
    facts.owner = st.st_uid;
    facts.mode = st.st_mode & 07777;
    return facts;
  };
  places.abstract_socket_owner = abstract_owner;
  return places;
}

// Runs `fn` with the file-system identity of the token's account: in this
// thread when the agent is that account, else (as root) on a short-lived
// thread of its own. False, and `fn` not run, when the identity cannot be
// taken.
bool with_user_files(const UserToken& token, const std::function<void()>& fn) {
  const uid_t self = ::geteuid();
  if (token.uid == self) {
    fn();
    return true;
  }
  if (self != 0) return false;
  const std::vector<gid_t> groups = account_groups(token);
  bool ran = false;
  try {
    // The raw system calls change this thread alone (the C library's
    // setgroups would change every thread of the agent), and the thread
    // ends with them.
    std::thread user([&] {
      // setfsuid and setfsgid answer the id in force; -1 changes nothing.
      if (::syscall(SYS_setgroups, static_cast<long>(groups.size()), groups.data()) != 0) return;
      ::syscall(SYS_setfsgid, static_cast<long>(token.gid));
      if (static_cast<gid_t>(::syscall(SYS_setfsgid, -1L)) != token.gid) return;
      ::syscall(SYS_setfsuid, static_cast<long>(token.uid));
      if (static_cast<uid_t>(::syscall(SYS_setfsuid, -1L)) != token.uid) return;
      ran = true;
      fn();
    });
    user.join();
  } catch (const std::system_error&) {
    return false;
  }
  return ran;
}

}  // namespace

Result<UserToken> user_token(std::string_view user_name) {
  const std::string name(user_name);
  return account([&](passwd& pw, std::vector<char>& buf, passwd*& found) {
    return ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  });
}

Result<UserToken> user_token_of(std::uint32_t uid) {
  return account([&](passwd& pw, std::vector<char>& buf, passwd*& found) {
    return ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  });
}

Environment graphical_environment(const UserSession& session, const UserToken& token, const Environment& leader_env,
                                  const SessionPlaces& places) {
  Environment env;
  auto leader = [&](std::string_view name) { return lookup(leader_env, name); };
  auto put = [&](std::string name, std::optional<std::string> value) {
    if (value && !value->empty()) env.emplace_back(std::move(name), std::move(*value));
  };
  auto facts = [&](const std::string& path) -> std::optional<PlaceFacts> {
    if (!path.starts_with('/') || !places.at) return std::nullopt;
    return places.at(path);
  };
  // The first of the candidates that passes `good`.
  auto first = [](std::initializer_list<std::optional<std::string>> candidates, auto good) {
    for (const auto& c : candidates) {
      if (c && !c->empty() && good(*c)) return c;
    }
    return std::optional<std::string>();
  };
  put("DISPLAY", session.display.empty() ? leader("DISPLAY") : std::optional<std::string>(session.display));
  const std::optional<std::string> runtime =
      first({leader("XDG_RUNTIME_DIR"), fmt::format("/run/user/{}", token.uid)}, [&](const std::string& p) {
        const auto f = facts(p);
        return is_users(f, PlaceFacts::Kind::folder, token.uid) && (f->mode & 077) == 0;
      });
  put("XDG_RUNTIME_DIR", runtime);
  std::optional<std::string> bus = leader("DBUS_SESSION_BUS_ADDRESS");
  if (bus && !users_bus(*bus, token.uid, places)) bus.reset();
  if (!bus && runtime && is_users(facts(*runtime + "/bus"), PlaceFacts::Kind::socket, token.uid)) {
    bus = "unix:path=" + *runtime + "/bus";
  }
  put("DBUS_SESSION_BUS_ADDRESS", bus);
  // Where display managers leave it when the leader does not tell: GDM in
  // the runtime folder, others in the home folder.
  const std::optional<std::string> xauthority = first(
      {leader("XAUTHORITY"), runtime ? std::optional<std::string>(*runtime + "/gdm/Xauthority") : std::nullopt,
       token.home.empty() ? std::nullopt : std::optional<std::string>(token.home + "/.Xauthority")},
      [&](const std::string& p) { return is_users(facts(p), PlaceFacts::Kind::file, token.uid); });
  put("XAUTHORITY", xauthority);
  if (!session.name.empty()) put("XDG_SESSION_ID", session.name);
  put("XDG_SESSION_TYPE", std::string("x11"));
  for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_CACHE_HOME",
                           "XDG_STATE_HOME", "XDG_CURRENT_DESKTOP", "LANG", "LANGUAGE"}) {
    put(name, leader(name));
  }
  for (const auto& [k, v] : leader_env) {
    if (k.starts_with("LC_")) put(k, v);
  }
  return env;
}

Result<UserToken> session_user_token(std::uint32_t session_id, const SessionProvider& provider) {
  for (const auto& s : list_sessions(provider)) {
    if (s.id != session_id) continue;
    auto token = s.uid ? user_token_of(*s.uid) : user_token(split_account(s.user).second);
    if (!token) return token;
    const Environment leader = leader_environment(s.leader, token->uid, s.started_usec).value_or(Environment{});
    // Every place is looked at as the user; where that cannot be done, none is taken.
    const SessionPlaces places = system_places();
    const SessionPlaces none;
    if (!with_user_files(*token, [&] { token->session_env = graphical_environment(s, *token, leader, places); })) {
      token->session_env = graphical_environment(s, *token, leader, none);
    }
    if (const char* system_bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); system_bus != nullptr && *system_bus) {
      token->session_env.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", system_bus);
    }
    return token;
  }
  return os_error(ENOENT);
}

Environment user_environment(const UserToken& token) {
  Environment env;
  env.emplace_back("HOME", token.home.empty() ? "/" : token.home);
  env.emplace_back("LOGNAME", token.name);
  env.emplace_back("USER", token.name);
  env.emplace_back("SHELL", token.shell.empty() ? "/bin/sh" : token.shell);
  env.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");
  env.insert(env.end(), token.session_env.begin(), token.session_env.end());
  return env;
}

namespace {

// How a program starts as the token's account: its own environment, its
// home folder, three pipes and `pass`, in a group of its own that ends with
// the agent, under the account's ids when it is another one (root only:
// EPERM otherwise).
Result<ProcessOptions> user_start_options(const UserToken& token, const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::vector<PassedHandle>& pass) {
  ProcessOptions options;
  options.pass = pass;
  options.program = program.string();
  options.args = args;
  options.env = user_environment(token);
  // The agent's own folder may be closed to the account.
  std::error_code home_error;
  if (!token.home.empty() && std::filesystem::is_directory(token.home, home_error)) options.cwd = token.home;
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  options.new_process_group = true;
  // What runs in a session for the agent dies with it.
  options.end_with_parent = true;
  const uid_t self = ::geteuid();
  if (token.uid != self) {
    if (self != 0) return os_error(EPERM);
    UserIdentity who;
    who.uid = token.uid;
    who.gid = token.gid;
    for (const gid_t g : account_groups(token)) who.groups.push_back(g);
    options.user = std::move(who);
  }
  return options;
}

// A started child handed out as a UserProcess: its pipes go to the caller,
// the Process itself stays here until terminate_process.
UserProcess adopt_started(Process child) {
  UserProcess out;
  out.stdin_pipe = child.take_stdin();
  out.stdout_pipe = child.take_stdout();
  out.stderr_pipe = child.take_stderr();
  const long pid = static_cast<long>(child.pid());
  {
    std::lock_guard lock(started_mutex());
    started().insert_or_assign(pid, std::move(child));
  }
  out.process = ProcessHandle(pid);
  return out;
}

}  // namespace

Result<UserProcess> spawn_as_user(const UserToken& token, const std::filesystem::path& program,
                                  const std::vector<std::string>& args, const std::vector<PassedHandle>& pass) {
  auto options = user_start_options(token, program, args, pass);
  if (!options) return options.error();
  auto child = spawn(*options);
  if (!child) return child.error();
  return adopt_started(std::move(*child));
}

asio::awaitable<Result<UserProcess>> async_spawn_as_user(UserToken token, std::filesystem::path program,
                                                         std::vector<std::string> args,
                                                         std::vector<PassedHandle> pass) {
  auto options = user_start_options(token, program, args, pass);
  if (!options) co_return options.error();
  auto child = co_await async_spawn(std::move(*options));
  if (!child) co_return child.error();
  co_return adopt_started(std::move(*child));
}

}  // namespace qn::platform::session
