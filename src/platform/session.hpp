#pragma once
// Windows sessions and accounts: the logged-on sessions and their users, and
// starting programs under another account. On Windows these wrap the
// terminal-services calls, LogonUserW, CreateProcessAsUserW and friends. On
// POSIX the sessions are the login records, a "token" is an account's ids,
// a start as another account needs root, and LocalService is "nobody"; the
// agent never believes it runs as LocalSystem there.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"

namespace qn::platform::session {

// ---------------------------------------------------------------------------
// Process handles and started processes (shared by every start below)
// ---------------------------------------------------------------------------

// An owned handle of a process started under another account. Dropping it
// only closes the handle; ending the process is terminate_process's job.
// On POSIX it holds the process id.
class ProcessHandle {
 public:
#ifdef _WIN32
  using Native = void*;
  static constexpr Native kInvalid = nullptr;
#else
  using Native = long;
  static constexpr Native kInvalid = -1;
#endif

  ProcessHandle() noexcept = default;
  explicit ProcessHandle(Native native) noexcept : native_(native) {}
  ProcessHandle(ProcessHandle&& other) noexcept : native_(std::exchange(other.native_, kInvalid)) {}
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  bool valid() const noexcept { return native_ != kInvalid; }
  Native native() const noexcept { return native_; }
  Native release() noexcept { return std::exchange(native_, kInvalid); }

 private:
  Native native_ = kInvalid;
};

// A program started under another account: its handle and the agent's ends
// of its three standard streams. The caller owns all four.
struct UserProcess {
  ProcessHandle process;
  Pipe stdin_pipe;   // the agent writes the child's standard input here
  Pipe stdout_pipe;  // the agent reads the child's standard output here
  Pipe stderr_pipe;  // the agent reads the child's standard error here
};

// True while the process has not ended. A failed query counts as ended.
bool is_running(const ProcessHandle& process);

// Terminates the process (exit code 1; SIGKILL on POSIX, then reaped) and
// closes the handle. Failures are ignored, so an ended process is fine too.
void terminate_process(ProcessHandle process);

// Ends the process now without giving up the handle (terminate_process still
// closes it, and on POSIX collects the process). Failures are ignored.
void kill_process(const ProcessHandle& process) noexcept;

// ---------------------------------------------------------------------------
// LocalService: the account Chromium runs under when the agent is LocalSystem
// ---------------------------------------------------------------------------

// The LocalService account's temporary folder: %SystemRoot% (or C:\Windows
// when unset) joined with ServiceProfiles\LocalService\AppData\Local\Temp.
// Neither checked nor created. On POSIX the agent's own temporary folder.
std::filesystem::path local_service_temp();

// The Windows rule of local_service_temp over an environment lookup, as text
// with backslashes; pure, so it is tested everywhere.
std::string local_service_temp_windows(
    const std::function<std::optional<std::string>(std::string_view)>& env);

// True when the agent runs as LocalSystem (USERPROFILE ends with
// \system32\config\systemprofile, ASCII case ignored). Always false on POSIX.
bool is_system_profile();

// The Windows test of is_system_profile over a USERPROFILE value; pure.
bool is_system_profile_path(const std::optional<std::string>& userprofile);

// Logs on as NT AUTHORITY\LocalService (service logon, no password) and
// starts `program` with `args` under that token, all three standard streams on
// pipes, no window, empty desktop name; `pass` are further handles the
// process gets (on POSIX at the numbers given). On POSIX the account is
// "nobody", which only root can switch to: otherwise it fails with EPERM,
// "Operation not permitted (os error 1)".
Result<UserProcess> spawn_as_local_service(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::vector<PassedHandle>& pass = {});

// ---------------------------------------------------------------------------
// User sessions and accounts (the desktop worker in the desktop user's session)
// ---------------------------------------------------------------------------

// The connection state of a session. The names are also the texts messages
// show ("Active", "Disconnected", "Other").
enum class SessionState { Active, Disconnected, Other };

std::string_view session_state_name(SessionState state) noexcept;

// The state of a terminal-services connection state value: active (0) and
// connected (1) are Active, disconnected (4) is Disconnected, anything else
// (connect query, shadow, idle and every higher value) is Other.
SessionState session_state_from_connect(std::uint32_t connect_state) noexcept;

// The lock state of extended session flags: 0 locked, 1 unlocked, anything
// else unknown.
std::optional<bool> locked_from_flags(std::int64_t session_flags) noexcept;

// One logged-on session.
struct UserSession {
  std::string user;  // "DOMAIN\user", or the bare user name without a domain
  std::uint32_t id = 0;
  SessionState state = SessionState::Other;
  std::optional<bool> locked;  // unknown when absent
  friend bool operator==(const UserSession&, const UserSession&) = default;
};

// One session as the system enumerates it, before the user is joined and
// the states are mapped. A failed query is an absent value.
struct RawSession {
  std::uint32_t id = 0;
  std::uint32_t connect_state = 0;
  std::optional<std::string> user_name;
  std::optional<std::string> domain;
  std::optional<std::int64_t> session_flags;
};

// Where list_sessions gets its raw sessions. The system's (the utmpx login
// records on POSIX) unless a test sets another; an empty function puts the
// system's back.
using SessionProvider = std::function<std::vector<RawSession>()>;
void set_session_provider(SessionProvider provider);

// The sessions of raw entries, in their order: an entry without a user name
// (or with an empty one) is left out; the user is "domain\name" when the
// domain is not empty; states and lock states are mapped as above.
std::vector<UserSession> sessions_from_raw(const std::vector<RawSession>& raw);

// The sessions of this computer in enumeration order. Never fails: a failed
// enumeration gives no sessions.
std::vector<UserSession> list_sessions();

// Splits an account name into (domain, user): at the first backslash; else at
// the first at sign (user before it, domain the text after it up to the first
// dot); else an empty domain and the whole name.
std::pair<std::string, std::string> split_account(std::string_view name);

// Whether a configured account names a session's user. The user parts must
// be equal ignoring ASCII case. A configured name without a domain, or with
// the domain ".", names an account of this computer only (the session's
// domain is empty or `this_computer`); a configured domain matches a session
// without one or the same domain ignoring ASCII case.
bool account_matches(std::string_view configured, std::string_view session_user, std::string_view this_computer);
// The same with this computer's name.
bool account_matches(std::string_view configured, std::string_view session_user);

// This computer's name (the host name), as session domains name it.
std::string computer_name();

// Picks the session of `account` from `sessions`: those that match, active
// ones first, otherwise in enumeration order; none when nothing matches.
std::optional<UserSession> pick_user_session(std::string_view account, const std::vector<UserSession>& sessions,
                                             std::string_view this_computer);

// pick_user_session over list_sessions() and this computer's name.
std::optional<UserSession> find_user_session(std::string_view account);

// The form an argument takes on a Windows command line: unchanged when it is
// not empty and has no space, tab or double quote; otherwise in double quotes
// with backslashes doubled before a quote and at the end, and quotes escaped.
std::string quote_arg(std::string_view arg);

// The command line of a program and its arguments: each quoted, joined by spaces.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

// The account a process is started as: the stand-in of a user's primary
// token on POSIX.
struct UserToken {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
  std::string shell;
};

// The token of a named account (from the password database); fails with the
// system's error, ENOENT when there is no such account.
Result<UserToken> user_token(std::string_view user_name);

// The token of the user logged on to a session (the stand-in of
// WTSQueryUserToken); ENOENT when no such session or user is known.
Result<UserToken> session_user_token(std::uint32_t session_id);

// The environment of an account's own logon, without the agent's: HOME,
// LOGNAME, USER, SHELL and a standard PATH.
Environment user_environment(const UserToken& token);

// Starts `program` with `args` as the token's account, with its own
// environment, all three standard streams on pipes and nothing else
// inherited but `pass` (at the numbers given). Running as root it takes the
// account's user and group ids and its supplementary groups; otherwise it can
// only start as the agent's own account (another is refused with EPERM).
// `desktop` names the desktop the process is shown on (Windows only). The
// caller owns the four handles; end the process with terminate_process.
Result<UserProcess> spawn_as_user(const UserToken& token, const std::filesystem::path& program,
                                  const std::vector<std::string>& args, const std::optional<std::string>& desktop,
                                  const std::vector<PassedHandle>& pass = {});

}  // namespace qn::platform::session
