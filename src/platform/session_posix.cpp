// POSIX stand-ins of the Windows session functions: sessions from the login
// records, accounts from the password database, starts as another account by
// switching ids in the child (root only), "nobody" for LocalService. The agent
// never believes it runs as LocalSystem here.
#include "platform/session.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>

#include "core/utf8.hpp"
#include "platform/os_error.hpp"

namespace qn::platform::session {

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
// record has none).
std::vector<RawSession> utmpx_sessions() {
  static std::mutex utmp_mutex;  // the utmpx calls keep a global cursor
  std::lock_guard lock(utmp_mutex);
  std::vector<RawSession> out;
  ::setutxent();
  while (const utmpx* entry = ::getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    RawSession r;
    const auto session = static_cast<std::int64_t>(entry->ut_session);
    r.id = static_cast<std::uint32_t>(session != 0 ? session : entry->ut_pid);
    r.connect_state = 0;
    std::string name(entry->ut_user, ::strnlen(entry->ut_user, sizeof entry->ut_user));
    r.user_name = utf8::lossy(name);
    out.push_back(std::move(r));
  }
  ::endutxent();
  return out;
}

}  // namespace

void set_session_provider(SessionProvider p) {
  std::lock_guard lock(provider_mutex());
  provider() = std::move(p);
}

std::vector<UserSession> list_sessions() {
  SessionProvider p;
  {
    std::lock_guard lock(provider_mutex());
    p = provider();
  }
  return sessions_from_raw(p ? p() : utmpx_sessions());
}

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return utf8::lossy(buf);
}

// ---------------------------------------------------------------------------
// Accounts and starts as another account

Result<UserToken> user_token(std::string_view user_name) {
  const std::string name(user_name);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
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

Result<UserToken> session_user_token(std::uint32_t session_id) {
  for (const auto& s : list_sessions()) {
    if (s.id != session_id) continue;
    return user_token(split_account(s.user).second);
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
  return env;
}

Result<UserProcess> spawn_as_user(const UserToken& token, const std::filesystem::path& program,
                                  const std::vector<std::string>& args, const std::optional<std::string>&,
                                  const std::vector<PassedHandle>& pass) {
  ProcessOptions options;
  options.pass = pass;
  options.program = program.string();
  options.args = args;
  options.env = user_environment(token);
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  options.new_process_group = true;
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
  auto child = spawn(options);
  if (!child) return child.error();
  UserProcess out;
  out.stdin_pipe = child->take_stdin();
  out.stdout_pipe = child->take_stdout();
  out.stderr_pipe = child->take_stderr();
  const long pid = static_cast<long>(child->pid());
  {
    std::lock_guard lock(started_mutex());
    started().insert_or_assign(pid, std::move(*child));
  }
  out.process = ProcessHandle(pid);
  return out;
}

}  // namespace qn::platform::session
