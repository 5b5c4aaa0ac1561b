// POSIX stand-ins of the Windows session functions. The LocalService start
// does not exist here: it fails with ENOSYS, and the agent never believes it
// runs as LocalSystem, so that road is never taken.
#include "platform/session.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include <sys/types.h>
#include <sys/wait.h>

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

bool is_running(const ProcessHandle& process) {
  if (!process.valid()) return false;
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
  const auto pid = static_cast<pid_t>(process.release());
  // The process leads its own group when it was started by us; reach the group first.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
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

Result<UserProcess> spawn_as_local_service(const std::filesystem::path&,
                                           const std::vector<std::string>&) {
  return os_error(ENOSYS);
}

}  // namespace qn::platform::session
