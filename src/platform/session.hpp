#pragma once
// Sessions and accounts: the logged-on sessions and their users, and
// starting programs under another account. The sessions are logind's (the
// login records where logind does not answer); a "token" is an account's
// ids with the graphical environment of the session it was taken from; a
// start as another account switches ids in the child, which needs root.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/logind.hpp"
#include "platform/process.hpp"

namespace qn::platform::session {

// ---------------------------------------------------------------------------
// Process handles and started processes (shared by every start below)
// ---------------------------------------------------------------------------

// An owned handle of a process started under another account: its process
// id. Dropping it lets go of the id only; ending the process is
// terminate_process's job.
class ProcessHandle {
 public:
  using Native = long;
  static constexpr Native kInvalid = -1;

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

// Terminates the process (SIGKILL to its group, then reaped) and lets go of
// the handle. Failures are ignored, so an ended process is fine too.
void terminate_process(ProcessHandle process);

// Ends the process now without giving up the handle (terminate_process still
// collects the process). Failures are ignored.
void kill_process(const ProcessHandle& process) noexcept;

// ---------------------------------------------------------------------------
// User sessions and accounts (the desktop worker in the desktop user's session)
// ---------------------------------------------------------------------------

// The connection state of a session. The names are also the texts messages
// show ("Active", "Disconnected", "Other").
enum class SessionState { Active, Disconnected, Other };

std::string_view session_state_name(SessionState state) noexcept;

// The state of a provider entry's connection state value (RawSession):
// active (0) and connected (1) are Active, disconnected (4) is Disconnected,
// anything else (2, 3 and every value from 5 on) is Other.
SessionState session_state_from_connect(std::uint32_t connect_state) noexcept;

// The lock state of a provider entry's session flags: 0 locked, 1 unlocked,
// anything else unknown.
std::optional<bool> locked_from_flags(std::int64_t session_flags) noexcept;

// One logged-on session.
struct UserSession {
  std::string user;  // "DOMAIN\user", or the bare user name without a domain
  std::uint32_t id = 0;
  SessionState state = SessionState::Other;
  std::optional<bool> locked;  // unknown when absent
  // Why a session that is there cannot be driven, where the state's name
  // does not say it: "a Wayland session; desktop journeys need an X11
  // session". Empty otherwise.
  std::string detail;
  // What logind tells besides: its own id of the session ("2", "c1"), the
  // user's id, the X display and the process that opened the session.
  // Empty, absent or 0 where the sessions come from elsewhere.
  std::string name;
  std::optional<std::uint32_t> uid;
  std::string display;
  std::uint32_t leader = 0;
  // When the session started, in microseconds of CLOCK_MONOTONIC (logind's
  // TimestampMonotonic; from the login record's time where logind does not
  // answer). Unknown when absent.
  std::optional<std::uint64_t> started_usec;
  friend bool operator==(const UserSession&, const UserSession&) = default;
};

// One session as a provider hands it in, before the user is joined and the
// states are mapped (see session_state_from_connect and locked_from_flags).
// A value the provider does not know is absent.
struct RawSession {
  std::uint32_t id = 0;
  std::uint32_t connect_state = 0;
  std::optional<std::string> user_name;
  std::optional<std::string> domain;
  std::optional<std::int64_t> session_flags;
};

// Where the functions below that list sessions get them: raw entries of the
// provider's, or the system's sessions where the provider is empty (the
// default).
using SessionProvider = std::function<std::vector<RawSession>()>;

// The sessions of raw entries, in their order: an entry without a user name
// (or with an empty one) is left out; the user is "domain\name" when the
// domain is not empty; states and lock states are mapped as above.
std::vector<UserSession> sessions_from_raw(const std::vector<RawSession>& raw);

// Where a session list came from: the login manager (logind), the login
// records (utmpx, where logind does not answer; every session active, its
// lock state unknown), or the provider the caller gave.
enum class SessionSource { login_manager, login_records, provider };

struct SessionList {
  std::vector<UserSession> sessions;
  SessionSource source = SessionSource::login_manager;
};

// The sessions of this computer in enumeration order, and where they came
// from: the system's, or sessions_from_raw over the entries of `provider`
// when it is not empty. Never fails: a failed enumeration gives no sessions.
// The login records stand in where logind does not answer, which the log
// says once.
SessionList session_list(const SessionProvider& provider = {});

// session_list()'s sessions.
std::vector<UserSession> list_sessions(const SessionProvider& provider = {});

// The number a session goes by in the agent's facts, from logind's id of
// it: the id's own number when it is one ("2"), otherwise ("c1") a number
// with the top bit set, the same for the same id.
std::uint32_t session_number(std::string_view name);

// A session as logind describes it. An X11 session (or one of no stated
// type that has an X display) in the foreground of its seat is Active,
// locked or not by its LockedHint; one that is not in the foreground
// ("online": another session has the seat, or a remote session's client
// has left) is Disconnected; a closing session and every session without
// X11 (Wayland, a text console) are Other, with a detail that says why.
UserSession session_from_logind(const logind::Session& session);

// Splits an account name into (domain, user): at the first backslash; else at
// the first at sign (user before it, domain the text after it up to the first
// dot); else an empty domain and the whole name.
std::pair<std::string, std::string> split_account(std::string_view name);

// Whether a configured account names a session's user. An account name is
// case-sensitive, as the password database is ("qnalice" and "QNALICE" are
// two accounts): the user parts must be equal byte for byte. The only
// domain is this computer: the configured name and the session's user may
// each name a domain only as "." (configured) or this computer's name (a
// host name, so ASCII case is ignored there); any other domain never
// matches.
bool account_matches(std::string_view configured, std::string_view session_user, std::string_view this_computer);
// The same with this computer's name.
bool account_matches(std::string_view configured, std::string_view session_user);

// This computer's name (the host name), as session domains name it.
std::string computer_name();

// Picks the session of `account` from `sessions`: those that match, active
// ones first, otherwise in enumeration order; none when nothing matches.
std::optional<UserSession> pick_user_session(std::string_view account, const std::vector<UserSession>& sessions,
                                             std::string_view this_computer);

// pick_user_session over list_sessions(provider) and this computer's name.
std::optional<UserSession> find_user_session(std::string_view account, const SessionProvider& provider = {});

// The account a process is started as.
struct UserToken {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
  std::string shell;
  // The graphical environment of the session the token was taken from
  // (session_user_token); empty for an account's own token.
  Environment session_env;
};

// The token of a named account (from the password database); fails with the
// system's error, ENOENT when there is no such account.
Result<UserToken> user_token(std::string_view user_name);

// The token of an account by its user id; ENOENT when there is no such account.
Result<UserToken> user_token_of(std::uint32_t uid);

// The token of the user logged on to a session, with the session's
// graphical environment (and the agent's DBUS_SYSTEM_BUS_ADDRESS, where set,
// so that a program started in the session asks the same logind); ENOENT
// when no such session or user is known.
//
// The leader's environment is read only when that process is the session
// user's own (its real, effective, saved and file-system user ids are the
// user's) and was running when the session started (the first process
// registers its session): a leader's process id that has been taken by
// another process, of another account or younger than the session, gives
// nothing. It is read through one open handle of the
// process, checked again after the read, so a process id reused meanwhile is
// noticed. The places the environment names are looked at as the user
// (see SessionPlaces), never as root. The session is looked for in
// list_sessions(provider).
Result<UserToken> session_user_token(std::uint32_t session_id, const SessionProvider& provider = {});

// What is at a path, as graphical_environment needs to know it.
struct PlaceFacts {
  enum class Kind : std::uint8_t { folder, socket, file, other };
  Kind kind = Kind::other;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;  // the permission bits (07777)
  friend bool operator==(const PlaceFacts&, const PlaceFacts&) = default;
};

// How graphical_environment looks at the places a session's environment
// names. session_user_token answers as the session's user: with stat(2) and
// the kernel's list of unix sockets (sock_diag), from a short-lived thread
// that has taken the user's file-system identity (its user and group ids
// for files and its supplementary groups; Linux keeps them per thread, and
// a thread whose file-system user id is not 0 has none of root's powers over
// files), so root looks at nothing on the user's behalf and what the user
// cannot reach is not there. Where that identity cannot be taken (the agent
// is another unprivileged account, or may not switch), no place is taken.
struct SessionPlaces {
  // What is at an absolute path (links followed); none where nothing is or
  // the user cannot reach it.
  std::function<std::optional<PlaceFacts>(const std::string& path)> at;
  // The owner of the listening abstract unix socket of this name (without
  // its leading NUL byte); none where there is none.
  std::function<std::optional<std::uint32_t>(const std::string& name)> abstract_socket_owner;
};


// What a program started in an X11 session needs of it, as a desktop login
// gives it to the session's programs: DISPLAY (the session's display, else
// the leader's), XAUTHORITY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR
// from `leader_env` (the environment of the process that opened the
// session), with the places a desktop login puts them when the leader does
// not tell (the user's runtime folder /run/user/<uid>, its "bus" socket, the
// display manager's Xauthority file or ~/.Xauthority); the session's id and
// type; and of the leader's also the locale and the XDG data,
// configuration, cache and state folders. Nothing else of the leader's.
//
// A place is taken only where the token's user keeps its own things, as
// `places` finds it (the leader's first, else the usual place):
// - XDG_RUNTIME_DIR: an absolute path to a folder owned by the user that no
//   one else may enter (no group or other bits);
// - DBUS_SESSION_BUS_ADDRESS: every address of it a unix socket, either a
//   path to a socket owned by the user or an abstract socket the user
//   owns (no tcp, no program to run); the usual one is "bus" in the runtime
//   folder taken;
// - XAUTHORITY: an absolute path to a regular file owned by the user.
Environment graphical_environment(const UserSession& session, const UserToken& token, const Environment& leader_env,
                                  const SessionPlaces& places);

// The environment of an account's own logon, without the agent's: HOME,
// LOGNAME, USER, SHELL and a standard PATH; then the token's session
// environment, when it has one.
Environment user_environment(const UserToken& token);

// Starts `program` with `args` as the token's account, with its own
// environment, all three standard streams on pipes and nothing else
// inherited but `pass` (at the numbers given). Running as root it takes the
// account's user and group ids and its supplementary groups; otherwise it can
// only start as the agent's own account (another is refused with EPERM).
// The caller owns the four handles; end the process with terminate_process.
Result<UserProcess> spawn_as_user(const UserToken& token, const std::filesystem::path& program,
                                  const std::vector<std::string>& args, const std::vector<PassedHandle>& pass = {});

}  // namespace qn::platform::session
