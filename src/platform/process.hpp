#pragma once
// Child processes: start a program with an explicit path and argument list,
// choose for each standard stream whether it is inherited, null or a pipe, and
// own the child through a `Process` that kills and reaps it when dropped.
//
// Guarantees on POSIX:
// - the child inherits no descriptor other than 0, 1 and 2 and the ones the
//   caller passes explicitly at numbers of its choice (every descriptor we
//   open is close-on-exec, and the child closes the rest before exec);
// - the child starts with SIGPIPE at its default action and no blocked signals,
//   whatever the agent itself does with them, and with the soft limit of
//   descriptors the agent had before it raised its own (descriptor_limit.hpp);
// - a child started in its own process group is killed as a whole group, so
//   helpers it forked (which hold its pipes open) go with it;
// - a child that switches to another account leaves the agent's session: it
//   starts in a session (and so a process group) of its own without a
//   controlling terminal, with a session keyring of its own, and its standard
//   streams are pipes or the null device, never the agent's own (its
//   terminal among them);
// - the wait for a child's exec is bounded (ProcessOptions::start_limit): a
//   child that has not run its program by then is killed and reaped;
// - no child is ever left a zombie once its `Process` is gone.
//
// The asynchronous side (awaitable wait, line reader, pipe writer) lives in
// platform/process_io.hpp so that this header stays free of Asio.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qn::platform {

using NativeHandle = int;

// The parent's end of a pipe to a child (or any owned descriptor). Closes the
// descriptor when dropped. Move-only.
class Pipe {
 public:
  Pipe() noexcept = default;
  explicit Pipe(NativeHandle handle) noexcept : handle_(handle) {}
  Pipe(Pipe&& other) noexcept : handle_(std::exchange(other.handle_, invalid_handle())) {}
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { close(); }

  bool is_open() const noexcept { return handle_ != invalid_handle(); }
  explicit operator bool() const noexcept { return is_open(); }
  NativeHandle native_handle() const noexcept { return handle_; }
  // Gives up ownership: the caller closes the returned handle.
  NativeHandle release() noexcept { return std::exchange(handle_, invalid_handle()); }
  void close() noexcept;

  static constexpr NativeHandle invalid_handle() noexcept { return -1; }

 private:
  NativeHandle handle_ = invalid_handle();
};

// A pipe: what is written to `write` is read from `read`. Both ends are
// close-on-exec.
struct PipePair {
  Pipe read;
  Pipe write;
};

// Makes a pipe. Fails with the system's text.
Result<PipePair> make_pipe();

// A descriptor of the agent that a child gets beside its standard streams,
// at the number `number` (3 or more). The agent's own descriptor stays the
// caller's to close.
struct PassedHandle {
  NativeHandle handle;
  int number;
};

// What a child's standard stream is connected to.
enum class Stdio {
  inherit,  // the agent's own stream; the null device for a child that switches user
  null,     // the null device
  pipe,     // a pipe whose other end the `Process` holds
};

// Run the child as another account. Needs privileges (root on POSIX): the child
// sets its supplementary groups, then its group, then its user before exec.
// Such a child keeps nothing of the agent's login: it leads a new session
// (setsid: no controlling terminal; its process group is its own, killed
// whole like new_process_group's), joins a new session keyring that belongs
// to the account, and gets the null device for a standard stream asked to be
// inherited. The environment is not changed by this; pass the account's
// environment in `ProcessOptions::env`.
struct UserIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;  // supplementary groups; empty drops them all
};

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProcessOptions {
  // The program to run: a path (absolute, or relative to the working
  // directory). No PATH search happens here; see find_program.
  std::string program;
  // Arguments after argv[0].
  std::vector<std::string> args;
  // argv[0]; the program path when not set.
  std::optional<std::string> arg0;
  // The child's whole environment; the agent's own when not set.
  std::optional<Environment> env;
  // The child's working directory; the agent's own when empty.
  std::string cwd;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // Further descriptors the child gets, each at its own number (distinct, 3 or
  // more); every other descriptor is closed in the child.
  std::vector<PassedHandle> pass;
  // Start the child as the leader of a new process group; kill() then reaches
  // every process of the group. A child that switches user always leads one.
  bool new_process_group = false;
  // Switch to this account in the child (see UserIdentity).
  std::optional<UserIdentity> user;
  // The child is killed when the agent ends, however it ends (a crash or
  // kill -9 included). On Linux this is the parent-death signal (SIGKILL),
  // which the kernel sends when the forking thread ends, not the process: the
  // fork then happens on a thread that lives as long as the process. A child
  // whose agent is gone before it could ask for the signal ends at once.
  bool end_with_parent = false;
  // How long the child may take from its start to the exec of its program.
  // Once another account's child has switched user, that account may stop it
  // (SIGSTOP) before its exec; past the limit it is killed and reaped and the
  // start fails with "the program did not start within 5s".
  std::chrono::milliseconds start_limit = std::chrono::seconds(5);
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code when the child exited; -1 when it was killed
  int signal = 0;  // the signal that ended the child; 0 when it exited

  bool success() const noexcept { return signal == 0 && code == 0; }
  bool exited() const noexcept { return signal == 0; }
  // "exit code 3" or "signal 9".
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

namespace detail {
struct ProcessState;
struct ProcessAccess;
}  // namespace detail

// Owns a running (or ended) child. Dropping it kills the child (its whole
// group when it has one) and reaps it. The methods may be called from several
// threads at once. Move-only.
class Process {
 public:
  Process() noexcept;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // False for a default-constructed or moved-from Process.
  bool valid() const noexcept { return state_ != nullptr; }
  std::int64_t pid() const noexcept;
  // True when the child leads its own process group (new_process_group, or a
  // switch of user).
  bool has_process_group() const noexcept;

  // The parent's ends of the pipes asked for; an empty Pipe otherwise or once taken.
  Pipe take_stdin() noexcept { return std::move(stdin_); }
  Pipe take_stdout() noexcept { return std::move(stdout_); }
  Pipe take_stderr() noexcept { return std::move(stderr_); }

  // Sends SIGKILL to the child's group when it has one, else to the child.
  // Does nothing once the child has been reaped (its id may be reused).
  Result<void> kill();
  // Kills and reaps: returns how the child ended.
  Result<ExitStatus> terminate();
  // Non-blocking: the exit status once the child has ended, else nullopt.
  // The ended child stays a zombie (so its id and group stay ours) until
  // reap() or the destructor.
  Result<std::optional<ExitStatus>> try_wait();
  // True while the child has not ended.
  bool is_running();
  // Blocks up to `limit` for the child to end (not on an io_context thread).
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Blocks until the child has ended, kills what is left of its group, and
  // collects it for good. Idempotent.
  Result<ExitStatus> reap();

 private:
  friend struct detail::ProcessAccess;

  std::shared_ptr<detail::ProcessState> state_;
  Pipe stdin_;
  Pipe stdout_;
  Pipe stderr_;
};

// Starts a child. Returns once the program is running (exec has succeeded,
// a matter of milliseconds), or after options.start_limit at most: the
// calling thread waits for the child's exec, so a coroutine starts a child
// that switches user with async_spawn (platform/process_io.hpp) instead.
// Fails with the system's text, e.g. "No such file or directory (os error 2)"
// for a missing program; errors of the other steps in the child carry
// context: "working directory /x: ...", "switching user: ...", "session
// keyring: ...". Every child gets its environment (the given one, else the
// agent's own) without the agent's secret variables (is_secret_variable).
Result<Process> spawn(const ProcessOptions& options);

// Whether a variable carries one of the agent's secrets: QUARNEL_SECRET_*,
// QUARNEL_ENROLLMENT_TOKEN, QUARNEL_PAIRING_CODE, QUARNEL_HELPER_TOKEN or
// QUARNEL_DESKTOP_PASSWORD, in any case of ASCII letters. No child of the
// agent (Chromium, the desktop worker, the apps it starts, service tools)
// ever sees one.
bool is_secret_variable(std::string_view name) noexcept;

// Sends SIGKILL to every child that spawn() started and that is not reaped
// yet (to the whole group of a child that leads one). For the agent's
// immediate exit on a stop signal: nothing it started outlives it. The
// children stay unreaped (their Process objects still own them). Returns how
// many children were signalled.
std::size_t kill_all_children() noexcept;

// For the same exit, before kill_all_children: no child is started from now
// on (a start fails with "Operation canceled"), so that the kill reaches
// every child there is. A start under way as it is called is listed first.
void refuse_new_children() noexcept;

// The agent's environment as a list, to modify and pass in ProcessOptions::env.
Environment current_environment();

// Looks `name` up the way a shell does: a name containing '/' is checked as
// it is, else each directory of PATH (':'-separated; empty entries skipped) is
// tried in order. A match is a regular file the agent may execute.
std::optional<std::string> find_program(std::string_view name);
// The same with an explicit PATH value.
std::optional<std::string> find_program_in(std::string_view name, std::string_view path_list);

// Makes writes to a closed pipe fail with EPIPE instead of killing the agent.
// Call once at start; idempotent.
void ignore_sigpipe();

}  // namespace qn::platform
