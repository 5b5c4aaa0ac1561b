// POSIX stand-ins of the Windows session functions: sessions from logind
// (the login records where it does not answer), accounts from the password
// database, starts as another account by switching ids in the child (root
// only) with the graphical environment of the session, "nobody" for
// LocalService. The agent never believes it runs as LocalSystem here.
#include "platform/session.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/logind.hpp"
#include "platform/os_error.hpp"
#include "platform/process_io.hpp"
#include "platform/session_io.hpp"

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
// LocalService
// ---------------------------------------------------------------------------

std::string local_service_temp_windows(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  std::string root = env("SystemRoot").value_or("C:\\Windows");
  if (root.empty() || (root.back() != '\\' && root.back() != '/')) root += '\\';
  return root + "ServiceProfiles\\LocalService\\AppData\\Local\\Temp";
}

std::filesystem::path local_service_temp() {
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

bool is_system_profile_path(const std::optional<std::string>& userprofile) {
  if (!userprofile || !utf8::is_valid(*userprofile)) return false;
  static constexpr std::string_view kSuffix = "\\system32\\config\\systemprofile";
  const std::string& value = *userprofile;
  if (value.size() < kSuffix.size()) return false;
  const std::string_view tail(value.data() + value.size() - kSuffix.size(), kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

bool is_system_profile() { return false; }

Result<UserProcess> spawn_as_local_service(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::vector<PassedHandle>& pass) {
  auto token = user_token("nobody");
  if (!token) return token.error();
  if (::geteuid() != 0) return os_error(EPERM);
  return spawn_as_user(*token, program, args, std::string(), pass);
}

// ---------------------------------------------------------------------------
// Sessions

namespace {

std::mutex& provider_mutex() {
  static std::mutex m;
  return m;
}
SessionProvider& provider() {
  static SessionProvider p;
  return p;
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

void set_session_provider(SessionProvider p) {
  std::lock_guard lock(provider_mutex());
  provider() = std::move(p);
}

SessionList session_list() {
  SessionProvider p;
  {
    std::lock_guard lock(provider_mutex());
    p = provider();
  }
  if (p) return SessionList{sessions_from_raw(p()), SessionSource::provider};
  return system_sessions();
}

std::vector<UserSession> list_sessions() { return session_list().sessions; }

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

// The variables of a process's environment (/proc/<pid>/environ); none
// when it cannot be read. Values are kept as they are: they go to a program
// of the same session.
std::optional<Environment> process_environment(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  Environment env;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view var(bytes.data() + start, end - start);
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

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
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
                                  const std::function<bool(const std::string&)>& exists) {
  Environment env;
  auto leader = [&](std::string_view name) { return lookup(leader_env, name); };
  auto put = [&](std::string name, std::optional<std::string> value) {
    if (value && !value->empty()) env.emplace_back(std::move(name), std::move(*value));
  };
  put("DISPLAY", session.display.empty() ? leader("DISPLAY") : std::optional<std::string>(session.display));
  const std::string runtime = leader("XDG_RUNTIME_DIR").value_or(fmt::format("/run/user/{}", token.uid));
  put("XDG_RUNTIME_DIR", runtime);
  std::optional<std::string> bus = leader("DBUS_SESSION_BUS_ADDRESS");
  if (!bus && exists(runtime + "/bus")) bus = "unix:path=" + runtime + "/bus";
  put("DBUS_SESSION_BUS_ADDRESS", bus);
  std::optional<std::string> xauthority = leader("XAUTHORITY");
  if (!xauthority) {
    // Where display managers leave it: GDM in the runtime folder, others in the home folder.
    for (const std::string& place : {runtime + "/gdm/Xauthority", token.home + "/.Xauthority"}) {
      if (!token.home.empty() && exists(place)) {
        xauthority = place;
        break;
      }
    }
  }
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

Result<UserToken> session_user_token(std::uint32_t session_id) {
  for (const auto& s : list_sessions()) {
    if (s.id != session_id) continue;
    auto token = s.uid ? user_token_of(*s.uid) : user_token(split_account(s.user).second);
    if (!token) return token;
    const Environment leader = process_environment(s.leader).value_or(Environment{});
    token->session_env = graphical_environment(s, *token, leader, path_exists);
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
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(token.name.c_str(), token.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(token.name.c_str(), token.gid, groups.data(), &count) < 0) count = 0;
    }
    for (int i = 0; i < count; ++i) who.groups.push_back(groups[static_cast<std::size_t>(i)]);
    if (who.groups.empty()) who.groups.push_back(token.gid);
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
                                  const std::vector<std::string>& args, const std::optional<std::string>&,
                                  const std::vector<PassedHandle>& pass) {
  auto options = user_start_options(token, program, args, pass);
  if (!options) return options.error();
  auto child = spawn(*options);
  if (!child) return child.error();
  return adopt_started(std::move(*child));
}

asio::awaitable<Result<UserProcess>> async_spawn_as_user(UserToken token, std::filesystem::path program,
                                                         std::vector<std::string> args, std::optional<std::string>,
                                                         std::vector<PassedHandle> pass) {
  auto options = user_start_options(token, program, args, pass);
  if (!options) co_return options.error();
  auto child = co_await async_spawn(std::move(*options));
  if (!child) co_return child.error();
  co_return adopt_started(std::move(*child));
}

asio::awaitable<Result<UserProcess>> async_spawn_as_local_service(std::filesystem::path program,
                                                                  std::vector<std::string> args,
                                                                  std::vector<PassedHandle> pass) {
  auto token = user_token("nobody");
  if (!token) co_return token.error();
  if (::geteuid() != 0) co_return os_error(EPERM);
  co_return co_await async_spawn_as_user(std::move(*token), std::move(program), std::move(args), std::string(),
                                         std::move(pass));
}

}  // namespace qn::platform::session
