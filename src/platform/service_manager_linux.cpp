#include "platform/service_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/quoted.hpp"
#include "core/trim.hpp"
#include "platform/built_environment.hpp"
#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"
#include "platform/unique_fd.hpp"
#include "platform/write_atomic.hpp"

namespace qn::platform {

// ---------------------------------------------------------------------------
// The unit's main process

namespace {

// The signals that are controls of the service.
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

std::atomic<int> g_signal_fd{-1};

// Runs on a thread that took a control signal without blocking it: one that
// was running before the dispatcher started.
extern "C" void on_control_signal(int sig) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Both ends of a pipe.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// Makes the pipe; false with errno set when it cannot.
bool make_pipe(PipeEnds& ends, int flags) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return false;
  ends.read.reset(fds[0]);
  ends.write.reset(fds[1]);
  return true;
}

std::uint32_t control_of_signal(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT: return service_control::stop;
    case SIGHUP: return service_control::param_change;
    default: return 0;
  }
}

class LinuxDispatcher final : public ServiceDispatcher {
 public:
  // The control signals are blocked in the dispatching thread and in the
  // service main's thread, which passes the block on to every thread it
  // starts (child processes start with none blocked); the dispatching thread
  // reads them from a signalfd. A signal is then taken by no thread's handler,
  // wherever it lands, unless a thread that was running before the dispatcher
  // (and does not block it) takes it: for those, a handler writes it to a
  // pipe that the dispatching thread reads as well.
  Result<void> run(std::string_view, std::function<void()> service_main) override {
    const sigset_t controls = control_signals();
    sigset_t old_mask;
    if (const int e = ::pthread_sigmask(SIG_BLOCK, &controls, &old_mask); e != 0) return os_error(e);
    const UniqueFd sig_fd(::signalfd(-1, &controls, SFD_CLOEXEC | SFD_NONBLOCK));
    PipeEnds sig_pipe;
    PipeEnds done_pipe;
    if (!sig_fd || !make_pipe(sig_pipe, O_CLOEXEC | O_NONBLOCK) || !make_pipe(done_pipe, O_CLOEXEC)) {
      const auto e = last_os_error();
      ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
      return e;
    }
    g_signal_fd.store(sig_pipe.write.get());
    struct sigaction sa {};
    sa.sa_handler = on_control_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old_term {}, old_int {}, old_hup {};
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGHUP, &sa, &old_hup);

    std::thread main_thread([&] {
      try {
        service_main();
      } catch (...) {
      }
      const char b = 1;
      [[maybe_unused]] const ssize_t n = ::write(done_pipe.write.get(), &b, 1);
    });
    bool ended = false;
    while (!ended) {
      pollfd fds[3] = {{sig_fd.get(), POLLIN, 0}, {sig_pipe.read.get(), POLLIN, 0}, {done_pipe.read.get(), POLLIN, 0}};
      const int n = ::poll(fds, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & POLLIN) read_signalfd(sig_fd.get());
      if (fds[1].revents & POLLIN) read_pipe(sig_pipe.read.get());
      ended = (fds[2].revents & (POLLIN | POLLHUP)) != 0;
    }
    main_thread.join();
    // What came meanwhile is still delivered; from here on the signals are
    // the process's again.
    read_signalfd(sig_fd.get());
    read_pipe(sig_pipe.read.get());
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    g_signal_fd.store(-1);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return {};
  }

  Result<void> register_handler(std::string_view, ControlHandler handler) override {
    // Signals that came before the handler: delivered now, in order, and
    // before any that the dispatching thread reads meanwhile.
    std::lock_guard delivering(delivering_);
    std::vector<std::uint32_t> early;
    {
      std::lock_guard lock(mutex_);
      handler_ = handler;
      early.swap(pending_);
    }
    for (std::uint32_t c : early) handler(c);
    return {};
  }

  Result<void> set_status(const ServiceStatus& status) override {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return {};
    return send_notify(socket, notify_message(status));
  }

 private:
  void read_signalfd(int fd) {
    signalfd_siginfo infos[16];
    for (;;) {
      const ssize_t got = ::read(fd, infos, sizeof infos);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof infos[0]; ++i) {
        deliver(control_of_signal(static_cast<int>(infos[i].ssi_signo)));
      }
    }
  }

  void read_pipe(int fd) {
    unsigned char sigs[64];
    for (;;) {
      const ssize_t got = ::read(fd, sigs, sizeof sigs);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      for (ssize_t i = 0; i < got; ++i) deliver(control_of_signal(sigs[i]));
    }
  }

  void deliver(std::uint32_t control) {
    std::lock_guard delivering(delivering_);
    ControlHandler h;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) {
        pending_.push_back(control);
        return;
      }
      h = handler_;
    }
    h(control);
  }

  // Held while a control is handed to the handler: one at a time, in order.
  std::mutex delivering_;
  std::mutex mutex_;
  ControlHandler handler_;
  std::vector<std::uint32_t> pending_;
};

}  // namespace

std::unique_ptr<ServiceDispatcher> system_dispatcher() { return std::make_unique<LinuxDispatcher>(); }

std::string notify_message(const ServiceStatus& status) {
  if (status.current_state == service_state::running) return "READY=1\nSTATUS=running";
  if (status.current_state == service_state::stopped) {
    if (status.win32_exit_code != kNoError) {
      return fmt::format("STOPPING=1\nSTATUS=stopped after a failure (exit code {})",
                         status.service_specific_exit_code);
    }
    return "STOPPING=1\nSTATUS=stopped";
  }
  return fmt::format("STATUS=state {}", status.current_state);
}

Result<void> send_notify(std::string_view socket_path, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
    return qn::make_error("notify socket: bad address");
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (socket_path[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  // The name comes from the environment: shown so that it cannot act on a terminal.
  const std::string where = fmt::format("notify socket {}", console_safe(socket_path));
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_os_error().context(where);
  // Connected first, so that what is judged is where the message goes.
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return last_os_error().context(where);
  auto owner = unix_peer_owner(fd.get());
  if (!owner) return owner.error().context(where);
  const auto me = static_cast<std::uint32_t>(::geteuid());
  if (*owner != 0 && *owner != me) {
    return qn::make_error(fmt::format("{} belongs to uid {}{}, neither root nor this user, as a service manager's "
                                      "would: it is told nothing",
                                      where, *owner, account_of(*owner)));
  }
  ssize_t n;
  do {
    n = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return last_os_error().context(where);
  return {};
}

// ---------------------------------------------------------------------------
// Unit files

std::string systemd_quote(std::string_view word) {
  bool plain = !word.empty();
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '\'' || c == '\\' || c == ';') plain = false;
  }
  std::string out;
  if (!plain) out.push_back('"');
  for (char c : word) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  if (!plain) out.push_back('"');
  return out;
}

namespace {

// A value on one unit line: controls become blanks, "%" is doubled.
std::string unit_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out.push_back(' ');
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A path on a line of paths: in double quotes when it holds a blank or a
// quote, "%" doubled (systemd would expand it), controls as blanks.
std::string unit_path(const std::filesystem::path& path) {
  const std::string value = unit_value(path.string());
  if (value.find_first_of(" \"'\\") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The sandboxing of the service, one setting a line. Left out, and why:
// - ProtectHome= and PrivateTmp=: the desktop worker starts apps as the
//   desktop's user, who write in their home, and reach the X display through
//   /tmp/.X11-unix (and files a display manager leaves in /tmp); a private
//   /tmp or a hidden home would cut them off. For the same reason their
//   places stay writable below (ReadWritePaths=).
// - PrivateDevices=, DevicePolicy= and ProtectClock= (which implies a device
//   allow-list): the apps use the GPU (/dev/dri) and sound devices.
// - NoNewPrivileges=: apps of desktop journeys may start set-user-ID helpers
//   that need no more than the capabilities kept below (pkexec, the
//   password check unix_chkpwd).
// - RestrictNamespaces= and PrivateUsers=: Chromium's sandbox under its
//   account is built from user, PID and network namespaces.
// - MemoryDenyWriteExecute=: Chromium, started by the service and so bound
//   by its settings, compiles JavaScript to machine code at run time (the
//   journey's own script engine runs interpreted only).
// - SystemCallFilter= and SystemCallArchitectures=: Chromium's sandbox needs
//   unshare, chroot and seccomp itself, and the apps may be anything (32-bit
//   programs included); a filter loose enough for both would not protect.
// - PrivateNetwork= and IPAddressDeny=: the agent reaches its server and the
//   journeys' sites.
// Set with a thought for them: ProtectProc=invisible leaves the desktop's
// user (and the apps the worker starts) their own processes, which is all the
// worker looks at, and Chromium's account its own.
// The capabilities kept: CAP_SETUID and CAP_SETGID (the worker's and
// Chromium's switch of user and groups), CAP_KILL (ending their processes),
// CAP_CHOWN (giving Chromium's account its profile folder), CAP_DAC_OVERRIDE
// (removing what the account leaves in that folder, reading what the
// desktop's user keeps for the session), CAP_SYS_PTRACE (reading the
// environment of the desktop session's first process, which is root's).
// Chromium's sandbox needs none of the others: its zygote starts in a user
// namespace of its own, where the bounding set is whole again. Without
// CAP_SYS_ADMIN an app that mounts (an AppImage through fusermount) cannot.
std::string hardening(const ServiceRecord& record) {
  std::string out = "ProtectSystem=strict\n";
  // "-": a folder that is missing does not stop the start in systemd; the
  // agent then says itself that it cannot make it.
  for (const auto& dir : record.writable_dirs) out += "ReadWritePaths=" + unit_path("-" + dir.string()) + "\n";
  // What the desktop's user and Chromium's account write in.
  out += "ReadWritePaths=-/home -/run/user -/tmp -/var/tmp\n";
  out +=
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictSUIDSGID=yes\n"
      "RestrictRealtime=yes\n"
      "LockPersonality=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_KILL CAP_CHOWN CAP_DAC_OVERRIDE CAP_SYS_PTRACE\n";
  return out;
}

}  // namespace

std::string render_unit(const ServiceRecord& record, std::string_view description,
                        const std::optional<FailureActions>& actions, bool failure_flag) {
  std::string exec = systemd_quote(record.program.string());
  for (const auto& a : record.args) exec += " " + systemd_quote(a);
  // The first restart action gives systemd's delay, the same after every
  // failure; the service waits what later, longer delays add itself (see the
  // header).
  std::vector<std::chrono::seconds> delays;
  if (actions) {
    for (const auto& a : actions->actions) {
      if (a.kind == FailureAction::Kind::restart) delays.push_back(a.delay);
    }
  }
  const std::optional<std::chrono::seconds> restart_delay =
      delays.empty() ? std::nullopt : std::optional<std::chrono::seconds>(delays.front());
  std::string out;
  out += std::string(kUnitMarker) + "\n";
  out += "[Unit]\n";
  out += "Description=" + unit_value(record.display_name) + "\n";
  if (!description.empty()) out += "# " + unit_value(description) + "\n";
  out += "Wants=network-online.target\nAfter=network-online.target\n";
  out += "StartLimitIntervalSec=0\n\n";
  out += "[Service]\nType=notify\nNotifyAccess=main\n";
  out += "ExecStart=" + exec + "\n";
  if (restart_delay) {
    // With the flag an error exit code counts as a failure too; without it
    // only an unexpected end (a signal, a time-out) does.
    out += failure_flag ? "Restart=on-failure\n" : "Restart=on-abnormal\n";
    out += fmt::format("RestartSec={}\n", restart_delay->count());
    if (delays.size() > 1) {
      std::string list;
      for (const auto& d : delays) list += (list.empty() ? "" : " ") + std::to_string(d.count());
      out += fmt::format("Environment=\"{}={}\" {}={}\n", kRestartDelaysVar, list, kRestartResetVar,
                         actions->reset_period.count());
      // Root's alone; kept when the service stops, so that a stop and a
      // start do not forget its recent failures either; gone at the next
      // boot, and with the service (remove).
      out += "RuntimeDirectory=" + unit_value(record.name) + "\nRuntimeDirectoryMode=0700\nRuntimeDirectoryPreserve=yes\n";
    }
  } else {
    out += "Restart=no\n";
  }
  // The stop's SIGTERM goes to the agent alone: it ends the runs under way,
  // then Chromium and the desktop worker. Sent to every process of the unit
  // at once (systemd's default), it would end them under runs still going,
  // which would report what that made of them (the browser connection
  // closed) as their failure. Whatever outlives the agent is then killed.
  out += "TimeoutStopSec=15\nKillMode=mixed\nUMask=0077\n";
  out += hardening(record);
  if (record.start_type == kServiceAutoStart) out += "\n[Install]\nWantedBy=multi-user.target\n";
  return out;
}

namespace {

struct Command {
  ExitStatus status;
  std::string out;
  std::string err;
};

std::string read_all(Pipe& pipe) {
  std::string text;
  if (!pipe) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipe.native_handle(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// systemctl's output without the blanks and line ends after it.
std::string trimmed(std::string_view s) { return std::string(qn::ascii::trim_end(s, " \r\n")); }

class SystemdService final : public Service {
 public:
  SystemdService(SystemdPaths paths, std::string name, std::optional<ServiceRecord> record)
      : paths_(std::move(paths)), name_(std::move(name)), record_(std::move(record)) {}

  std::string unit_name() const { return name_ + ".service"; }
  std::filesystem::path unit_path() const { return paths_.unit_dir / unit_name(); }

  Result<std::uint32_t> query_state() override {
    auto r = systemctl({"show", "--property=ActiveState", "--value", unit_name()});
    if (!r) return r.error();
    const std::string state = trimmed(*r);
    if (state == "inactive" || state == "failed") return service_state::stopped;
    if (state == "deactivating") return service_state::stop_pending;
    if (state == "activating") return service_state::start_pending;
    if (state == "active" || state == "reloading") return service_state::running;
    return qn::make_error(fmt::format("unknown state {:?} of {}", state, unit_name()));
  }

  Result<void> stop() override { return done(systemctl({"stop", "--no-block", unit_name()})); }

  Result<void> change(const ServiceRecord& record) override {
    record_ = record;
    return write_unit();
  }
  Result<void> set_description(std::string_view description) override {
    description_ = std::string(description);
    return write_unit();
  }
  Result<void> set_failure_actions(const FailureActions& actions) override {
    actions_ = actions;
    return write_unit();
  }
  Result<void> set_failure_actions_flag(bool on) override {
    flag_ = on;
    return write_unit();
  }

  Result<void> start() override {
    if (auto r = done(systemctl({"daemon-reload"})); !r) return r;
    if (record_ && record_->start_type == kServiceAutoStart) {
      if (auto r = done(systemctl({"enable", "--quiet", unit_name()})); !r) return r;
    }
    return done(systemctl({"start", unit_name()}));
  }

  Result<void> remove() override {
    if (auto r = done(systemctl({"disable", "--quiet", unit_name()})); !r) return r;
    // The runtime folder, which outlives the service's runs: what is left
    // there is gone at the next boot anyway, so a refusal (a unit that still
    // runs) does not stop the removal.
    (void)systemctl({"clean", "--what=runtime", unit_name()});
    if (::unlink(unit_path().c_str()) != 0 && errno != ENOENT) return last_os_error();
    return done(systemctl({"daemon-reload"}));
  }

 private:
  static Result<void> done(const Result<std::string>& r) {
    if (!r) return r.error();
    return {};
  }

  Result<void> write_unit() {
    if (!record_) return qn::make_error("the service has no registration to write");
    // The unit folder is the system's: the unit file alone is written, as
    // root's, readable by everyone as systemd expects.
    WriteOptions options;
    options.mode = 0644;
    options.owner = FileOwner{0, 0};
    return write_atomic(unit_path(), render_unit(*record_, description_, actions_, flag_), options);
  }

  Result<std::string> systemctl(std::vector<std::string> args) {
    ProcessOptions options;
    options.program = paths_.systemctl.string();
    options.args = args;
    options.stdin_mode = Stdio::null;
    options.stdout_mode = Stdio::pipe;
    options.stderr_mode = Stdio::pipe;
    // As root, systemctl's environment is root's own, not the caller's
    // (SYSTEMD_* variables, a pager, an editor ...).
    options.env = tool_environment();
    auto child = spawn(options);
    std::string line = "systemctl";
    for (const auto& a : args) line += " " + a;
    if (!child) return qn::make_error(fmt::format("{}: {}", line, child.error().message));
    Pipe out = child->take_stdout();
    Pipe err = child->take_stderr();
    std::string out_text = read_all(out);
    std::string err_text = read_all(err);
    auto status = child->reap();
    if (!status) return qn::make_error(fmt::format("{}: {}", line, status.error().message));
    if (!status->success()) {
      err_text = trimmed(err_text);
      return qn::make_error(err_text.empty() ? fmt::format("{}: {}", line, status->to_string())
                                             : fmt::format("{}: {}: {}", line, status->to_string(), err_text));
    }
    return Result<std::string>(boost::system::in_place_value, std::move(out_text));
  }

  SystemdPaths paths_;
  std::string name_;
  std::optional<ServiceRecord> record_;
  std::string description_;
  std::optional<FailureActions> actions_;
  bool flag_ = false;
};

// The drop-in folders of a service's unit, its own first: "a-b-c.service.d",
// then those of the prefixes its dashes mark ("a-b-.service.d",
// "a-.service.d"), then "service.d".
std::vector<std::string> drop_in_folders(std::string_view name) {
  std::vector<std::string> out = {std::string(name) + ".service.d"};
  for (std::size_t dash = name.rfind('-'); dash != std::string_view::npos && dash > 0;
       dash = name.rfind('-', dash - 1)) {
    out.push_back(std::string(name.substr(0, dash + 1)) + ".service.d");
  }
  out.push_back("service.d");
  return out;
}

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(SystemdPaths paths) : paths_(std::move(paths)) {}

  Result<std::unique_ptr<Service>> open(std::string_view name) override {
    const std::filesystem::path unit = paths_.unit_dir / (std::string(name) + ".service");
    struct stat st {};
    if (::lstat(unit.c_str(), &st) != 0) return last_os_error();
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(paths_, std::string(name), std::nullopt));
  }

  Result<std::unique_ptr<Service>> create(const ServiceRecord& record) override {
    const std::filesystem::path unit = paths_.unit_dir / (record.name + ".service");
    struct stat st {};
    if (::lstat(unit.c_str(), &st) == 0) return qn::make_error(fmt::format("{} exists already", unit.string()));
    auto service = std::make_unique<SystemdService>(paths_, record.name, std::nullopt);
    if (auto r = service->change(record); !r) return r.error();
    return std::unique_ptr<Service>(std::move(service));
  }

  Result<UnitFile> unit_file(std::string_view name) override {
    const std::filesystem::path unit = paths_.unit_dir / (std::string(name) + ".service");
    UniqueFd fd = open_fd(AT_FDCWD, unit.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
      if (errno == ENOENT) return UnitFile::none;
      if (errno == ELOOP) return UnitFile::foreign;
      return qn::make_error(fmt::format("{}: {}", unit.string(), os_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_os_error();
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022) != 0) {
      return UnitFile::foreign;
    }
    std::string first(kUnitMarker.size() + 1, '\0');
    std::size_t got = 0;
    while (got < first.size()) {
      const ssize_t n = ::read(fd.get(), first.data() + got, first.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    first.resize(got);
    return first == std::string(kUnitMarker) + "\n" ? UnitFile::ours : UnitFile::foreign;
  }

  Result<std::vector<std::filesystem::path>> drop_ins(std::string_view name) override {
    std::vector<std::filesystem::path> found;
    std::set<std::string> seen;
    const auto folders = drop_in_folders(name);
    for (const auto& dir : paths_.search_dirs) {
      for (const auto& folder : folders) {
        std::error_code ec;
        std::vector<std::filesystem::path> entries;
        for (std::filesystem::directory_iterator it(dir / folder, ec), end; !ec && it != end; it.increment(ec)) {
          entries.push_back(it->path());
        }
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
          const std::string file = entry.filename().string();
          if (!file.ends_with(".conf") || !seen.insert(file).second) continue;
          std::error_code masked;
          if (std::filesystem::read_symlink(entry, masked) == "/dev/null") continue;
          found.push_back(entry);
        }
      }
    }
    return found;
  }

  Result<std::vector<std::filesystem::path>> remove_drop_ins(std::string_view name) override {
    std::vector<std::filesystem::path> removed;
    for (const auto& dir : paths_.own_drop_in_dirs) {
      const std::filesystem::path folder = dir / (std::string(name) + ".service.d");
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0) continue;
      if (auto r = remove_tree(folder); !r) {
        return qn::make_error(fmt::format("{}: {}", folder.string(), r.error().message));
      }
      removed.push_back(folder);
    }
    return removed;
  }

 private:
  SystemdPaths paths_;
};

class SystemdControl final : public ServiceControl {
 public:
  explicit SystemdControl(SystemdPaths paths) : paths_(std::move(paths)) {}

  Result<std::unique_ptr<ServiceManager>> connect(bool) override {
    struct stat st {};
    if (::stat(paths_.booted_marker.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return qn::make_error(fmt::format("systemd is not running on this system (no {})", paths_.booted_marker.string()));
    }
    if (::access(paths_.systemctl.c_str(), X_OK) != 0) {
      return qn::make_error(fmt::format("{}: {}", paths_.systemctl.string(), os_error_text(errno)));
    }
    if (::stat(paths_.unit_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return qn::make_error(fmt::format("{}: not a folder", paths_.unit_dir.string()));
    }
    return std::unique_ptr<ServiceManager>(std::make_unique<SystemdManager>(paths_));
  }

 private:
  SystemdPaths paths_;
};

}  // namespace

std::unique_ptr<ServiceControl> system_service_control(SystemdPaths paths) {
  return std::make_unique<SystemdControl>(std::move(paths));
}

}  // namespace qn::platform
