#pragma once
// Windows sessions and accounts: starting programs under another account's
// logon. On Windows these wrap LogonUserW, CreateProcessAsUserW and friends;
// elsewhere the starts fail with the system's "Function not implemented"
// error and the queries answer as a non-LocalSystem agent would, so callers
// compile the same everywhere and simply never take these roads.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
// pipes, no window, empty desktop name. On POSIX it fails with the system's
// text for ENOSYS: "Function not implemented (os error 38)".
Result<UserProcess> spawn_as_local_service(const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

// ---------------------------------------------------------------------------
// User sessions (desktop worker starts): added beside the above.
// ---------------------------------------------------------------------------

}  // namespace qn::platform::session
