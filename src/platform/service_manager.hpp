#pragma once
// The system's service manager, seen from both sides.
//
// The host side (ServiceDispatcher): the process hands its main thread to the
// dispatcher, which runs the service main on a thread of its own, delivers
// control codes to the registered handler and takes the status reports. The
// process is the unit's main process: SIGTERM and SIGINT arrive as Stop,
// SIGHUP as a parameter change, and Running and Stopped are told to systemd
// through $NOTIFY_SOCKET when it is set and its socket is root's or this
// user's ("READY=1", "STOPPING=1").
//
// The installer's side (ServiceControl, ServiceManager, Service): open the
// manager, open, create, change, configure, start, stop, query and delete
// one service. A service is a systemd unit file under the unit folder,
// driven with systemctl; where systemd does not run, connecting to
// the manager fails and nothing is changed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qn::platform {

// The outer text of every failed service-manager call; the system's error
// follows as its cause.
inline constexpr std::string_view kServiceCallError = "IO error in systemd call";

// ---------------------------------------------------------------------------
// Status and controls (the service manager's own numbers)

namespace service_state {
inline constexpr std::uint32_t stopped = 1;
inline constexpr std::uint32_t start_pending = 2;
inline constexpr std::uint32_t stop_pending = 3;
inline constexpr std::uint32_t running = 4;
inline constexpr std::uint32_t continue_pending = 5;
inline constexpr std::uint32_t pause_pending = 6;
inline constexpr std::uint32_t paused = 7;
}  // namespace service_state

namespace service_control {
inline constexpr std::uint32_t stop = 1;
inline constexpr std::uint32_t pause = 2;
inline constexpr std::uint32_t resume = 3;  // "continue"
inline constexpr std::uint32_t interrogate = 4;
inline constexpr std::uint32_t shutdown = 5;
inline constexpr std::uint32_t param_change = 6;
inline constexpr std::uint32_t preshutdown = 15;
}  // namespace service_control

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kCallNotImplemented = 120;
// The Win32 exit code that says "see the service-specific exit code".
inline constexpr std::uint32_t kServiceSpecificError = 1066;

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = service_state::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = kNoError;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Answers one control code; must return at once.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  // Blocks the calling thread: runs `service_main` on a thread of its own and
  // delivers controls to the handler registered meanwhile, until the service
  // main has returned. An error when the dispatcher cannot start (then the
  // service main never runs).
  virtual Result<void> run(std::string_view service_name, std::function<void()> service_main) = 0;
  // Called by the service main. The handler stays registered until the
  // process ends.
  virtual Result<void> register_handler(std::string_view service_name, ControlHandler handler) = 0;
  virtual Result<void> set_status(const ServiceStatus& status) = 0;
};

// The dispatcher of this system.
std::unique_ptr<ServiceDispatcher> system_dispatcher();

// "READY=1" for Running, "STOPPING=1" for Stopped (with "EXIT_STATUS=" when
// it failed); the message systemd's notify socket gets for a status.
std::string notify_message(const ServiceStatus& status);

// Sends `message` to the datagram socket named by `socket_path` (a path, or
// "@name" for the abstract namespace), as sd_notify does, when that socket
// belongs to root or to this process's user, as the service manager's does:
// $NOTIFY_SOCKET may come from the environment of whoever started the
// process, and a socket of another user is told nothing (the error names
// it and its owner). The socket is connected first and its owner asked of
// the kernel (unix_peer_owner), so the message goes to the socket judged.
Result<void> send_notify(std::string_view socket_path, std::string_view message);

// ---------------------------------------------------------------------------
// Installer's side

inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// What CreateServiceW and ChangeServiceConfigW take. The account is never
// set here: a created service runs as the system account, a changed one keeps
// its own.
struct ServiceRecord {
  std::string name;
  std::string display_name;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceAutoStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::filesystem::path program;   // full path
  std::vector<std::string> args;   // after the program
  // The folders the service itself writes in (its state). On Linux the rest
  // of the system is read-only to the service, but for the places the
  // desktop's user and Chromium write in (see render_unit).
  std::vector<std::filesystem::path> writable_dirs;
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

struct FailureAction {
  enum class Kind { none, restart, reboot, run_command };
  Kind kind = Kind::none;
  std::chrono::seconds delay{0};
  friend bool operator==(const FailureAction&, const FailureAction&) = default;
};

struct FailureActions {
  std::chrono::seconds reset_period{0};
  std::vector<FailureAction> actions;
  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

// One opened service. Every failure carries the system's error.
class Service {
 public:
  virtual ~Service() = default;
  // The current state (service_state).
  virtual Result<std::uint32_t> query_state() = 0;
  virtual Result<void> stop() = 0;
  virtual Result<void> change(const ServiceRecord& record) = 0;
  virtual Result<void> set_description(std::string_view description) = 0;
  virtual Result<void> set_failure_actions(const FailureActions& actions) = 0;
  // On: the failure actions also apply when the service stops with an error
  // exit code, not only when its process ends unexpectedly.
  virtual Result<void> set_failure_actions_flag(bool on) = 0;
  virtual Result<void> start() = 0;
  // Deletes the service, and what the manager kept for it between its runs
  // (the runtime folder of render_unit).
  virtual Result<void> remove() = 0;
};

// The first line of every unit file install writes; a unit file is taken
// for install's own by it (every version of install wrote it).
inline constexpr std::string_view kUnitMarker = "# Written by quarnel-agent install; quarnel-agent uninstall removes it.";

// What is at the place of a service's unit file.
enum class UnitFile : std::uint8_t {
  none,     // nothing
  ours,     // a regular file of root's that no one else may write, with kUnitMarker first
  foreign,  // anything else: a file install did not write, a link
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> open(std::string_view name) = 0;
  virtual Result<std::unique_ptr<Service>> create(const ServiceRecord& record) = 0;
  // The unit file of the service `name`, and whose it is.
  virtual Result<UnitFile> unit_file(std::string_view name) = 0;
  // Every drop-in the manager applies to the service `name`, in the order
  // it reads them: those of the unit's own folders (NAME.service.d) and of
  // the folders it shares with others (for "a-b": a-.service.d, and
  // service.d for every service), in each folder units are read from; of
  // several with one name only the first counts, and one that is a link to
  // /dev/null (a masked one) is none.
  virtual Result<std::vector<std::filesystem::path>> drop_ins(std::string_view name) = 0;
  // Removes the unit's own drop-in folders (NAME.service.d) from the
  // administrator's and the run-time unit folders, with what is in them;
  // the folders removed. The shared ones and the vendor's are left alone.
  virtual Result<std::vector<std::filesystem::path>> remove_drop_ins(std::string_view name) = 0;
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Opens the manager of this computer; `create` asks for the right to
  // create services as well.
  virtual Result<std::unique_ptr<ServiceManager>> connect(bool create) = 0;
};

struct SystemdPaths {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  // Where systemd reads units and their drop-ins from, first first.
  std::vector<std::filesystem::path> search_dirs = {
      "/etc/systemd/system.control",  "/run/systemd/system.control",   "/run/systemd/transient",
      "/run/systemd/generator.early", "/etc/systemd/system",           "/etc/systemd/system.attached",
      "/run/systemd/system",          "/run/systemd/system.attached",  "/run/systemd/generator",
      "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",      "/lib/systemd/system",
      "/run/systemd/generator.late"};
  // The unit folders of the administrator and of run time, whose drop-in
  // folders of the unit's own remove_drop_ins removes.
  std::vector<std::filesystem::path> own_drop_in_dirs = {"/etc/systemd/system", "/etc/systemd/system.control",
                                                         "/run/systemd/system", "/run/systemd/system.control"};
  // systemd runs when this folder exists (its own test, sd_booted).
  std::filesystem::path booted_marker = "/run/systemd/system";
  std::filesystem::path systemctl = "/usr/bin/systemctl";
};

// The service manager of this system (systemd on Linux, through `paths`).
std::unique_ptr<ServiceControl> system_service_control(SystemdPaths paths = {});

// The unit file systemd gets for a service (Linux): the record, the
// description, the failure actions turned into its restart policy, and the
// sandboxing systemd offers that the agent, Chromium under its account and
// the desktop worker with its apps do without (the file system read-only but
// for the record's writable folders and the places those write in, no kernel
// tunables, modules, logs or control groups, other users' processes hidden,
// no set-user-ID files, no realtime scheduling, no personality change, the
// address families they use, and only the capabilities the switches of user,
// the kill of other users' processes, Chromium's profile folder and the
// reading of the desktop session's environment need). Why each other setting is left out is said
// where the unit is written.
// With more than one restart delay, systemd restarts after the first one
// every time and the service waits the rest itself: the unit hands it the
// delays and the reset period (kRestartDelaysVar, kRestartResetVar, in
// seconds) and a runtime folder of its own, named after the service, that
// outlives its restarts and stops until the next boot (kRuntimeDirVar gives
// its path), for the record of its failed runs. systemd's own growing delays
// (RestartSteps=, 254 and later) are not used: they never start again from
// the first delay while failures keep the service restarting, however far
// apart they come, so a day without failure could not reset them.
inline constexpr std::string_view kRestartDelaysVar = "QUARNEL_RESTART_DELAYS";
inline constexpr std::string_view kRestartResetVar = "QUARNEL_RESTART_RESET";
inline constexpr std::string_view kRuntimeDirVar = "RUNTIME_DIRECTORY";
std::string render_unit(const ServiceRecord& record, std::string_view description,
                        const std::optional<FailureActions>& actions, bool failure_flag);

// One word of an ExecStart= line, quoted when it needs to be (systemd's rules:
// double quotes, backslash escapes, "%" doubled, "$" doubled).
std::string systemd_quote(std::string_view word);

}  // namespace qn::platform
