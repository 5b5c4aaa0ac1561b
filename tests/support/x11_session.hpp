#pragma once
// A private graphical session for desktop tests: Xvfb on a free display (it
// picks the number and writes it to a pipe), a D-Bus session bus of our own
// (which starts the accessibility bus when it is first asked for it), and
// the variables that point this process and its children at both. Every
// process of the session (the accessibility bus and its registry are
// started by the bus and outlive their parent) is ended and reaped when the
// object goes, also when a test fails half-way.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.hpp"
#include "support/temp_dir.hpp"

namespace qn::testing {

class X11Session {
 public:
  // `xvfb_options`: more of Xvfb's options (such as "-extension", "Composite"
  // for a display without that extension).
  explicit X11Session(std::vector<std::string> xvfb_options = {}) : dir_("qn-x11") {
    // Processes started by the bus and orphaned come to us, so they are reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    start_xvfb(std::move(xvfb_options));
    runtime_ = dir_.path() / "runtime";
    home_ = dir_.path() / "home";
    std::filesystem::create_directories(runtime_);
    std::filesystem::create_directories(home_ / "data");
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    set("DISPLAY", display_);
    set("XDG_RUNTIME_DIR", runtime_.string());
    set("XDG_DATA_HOME", (home_ / "data").string());
    set("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    set("HOME", home_.string());
    set("GDK_BACKEND", "x11");
    set("NO_AT_BRIDGE", "");
    ::unsetenv("NO_AT_BRIDGE");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("WAYLAND_DISPLAY");
    // Not a logind session: its lock state is not asked for.
    ::unsetenv("XDG_SESSION_ID");
    start_bus();
    set("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  }

  ~X11Session() { stop(); }
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& home() const { return home_; }

  // Starts another D-Bus session bus, as a second login of the same user
  // has (a single-instance app started on it does not hand over to a copy
  // on the session's own bus); its address. It ends with the session.
  std::string start_other_bus() {
    const auto folder = dir_.path() / ("bus-" + std::to_string(other_buses_.size() + 1));
    std::filesystem::create_directories(folder);
    std::string address;
    other_buses_.push_back(start_bus_in(folder, address));
    if (address.empty()) throw std::runtime_error("the other dbus-daemon did not report its address");
    return address;
  }

  // The session's variables, for a child started with an environment of its own.
  std::map<std::string, std::string> env() const { return vars_; }

  // Processes (other than this one) that run in the session: they carry its
  // display or its bus in their environment.
  std::vector<pid_t> session_processes() const {
    std::vector<pid_t> out;
    const std::string d = "DISPLAY=" + display_;
    const std::string b = "DBUS_SESSION_BUS_ADDRESS=" + bus_address_;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid() || process_ended(pid)) continue;
      const std::string env = read_proc_file(e.path() / "environ");
      std::istringstream vars(env);
      bool ours = false;
      for (std::string v; std::getline(vars, v, '\0');) ours = ours || v == d || (!bus_address_.empty() && v == b);
      if (ours) out.push_back(pid);
    }
    return out;
  }

  // Waits up to `limit` for `ok`, checking every 50 ms.
  template <class F>
  static bool wait_for(F ok, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ok()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void set(const std::string& k, const std::string& v) {
    ::setenv(k.c_str(), v.c_str(), 1);
    vars_[k] = v;
  }

  // Reads one line from `fd` within the limit.
  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c = 0;
      const ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Starts `argv` in its own process group with `out_fd` (the write end of a
  // pipe) as descriptor `as_fd`; every other descriptor is closed.
  static pid_t start(std::vector<std::string> argv, int out_fd, int as_fd) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      if (as_fd != 1) ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(out_fd, as_fd);
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != as_fd) ::close(fd);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }

  void start_xvfb(std::vector<std::string> options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), options.begin(), options.end());
    xvfb_ = start(std::move(argv), fds[1], 3);
    ::close(fds[1]);
    const std::string n = read_line(fds[0], std::chrono::seconds(60));
    ::close(fds[0]);
    if (n.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not report its display (is it installed?)");
    }
    display_ = ":" + n;
  }

  // A session bus with its socket in `folder`; its process, its address in
  // `address` (empty when it reported none).
  static pid_t start_bus_in(const std::filesystem::path& folder, std::string& address) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = start({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                             "--address=unix:dir=" + folder.string()},
                            fds[1], 1);
    ::close(fds[1]);
    address = read_line(fds[0], std::chrono::seconds(60));
    ::close(fds[0]);
    return pid;
  }

  void start_bus() {
    // Its socket in the session's own folder, gone with it however the bus ends.
    bus_ = start_bus_in(dir_.path(), bus_address_);
    if (bus_address_.empty()) {
      stop();
      throw std::runtime_error("dbus-daemon did not report its address (is it installed?)");
    }
  }

  void stop() {
    // What runs in the session first (the accessibility bus, apps), then the
    // bus, then the display; each gets a moment to end, then is killed.
    auto end_all = [&](const std::vector<pid_t>& pids) {
      for (pid_t p : pids) ::kill(p, SIGTERM);
      const bool gone = wait_for(
          [&] {
            reap();
            for (pid_t p : pids) {
              if (::kill(p, 0) == 0 && !process_ended(p)) return false;
            }
            return true;
          },
          std::chrono::seconds(5));
      if (!gone) {
        for (pid_t p : pids) ::kill(p, SIGKILL);
      }
      wait_for(
          [&] {
            reap();
            for (pid_t p : pids) {
              if (::kill(p, 0) == 0 && !process_ended(p)) return false;
            }
            return true;
          },
          std::chrono::seconds(10));
    };
    if (!display_.empty()) {
      std::vector<pid_t> others;
      for (pid_t p : session_processes()) {
        if (p != bus_ && p != xvfb_) others.push_back(p);
      }
      end_all(others);
    }
    for (pid_t other : other_buses_) {
      ::kill(-other, SIGTERM);
      end_all({other});
      ::kill(-other, SIGKILL);
      ::waitpid(other, nullptr, 0);
    }
    other_buses_.clear();
    if (bus_ > 0) {
      ::kill(-bus_, SIGTERM);
      end_all({bus_});
      ::kill(-bus_, SIGKILL);
      ::waitpid(bus_, nullptr, 0);
      bus_ = -1;
    }
    if (xvfb_ > 0) {
      ::kill(-xvfb_, SIGTERM);
      end_all({xvfb_});
      ::kill(-xvfb_, SIGKILL);
      ::waitpid(xvfb_, nullptr, 0);
      xvfb_ = -1;
    }
    reap();
  }

  // Collects ended children (our own and the orphans that came to us).
  static void reap() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  TempDir dir_;
  std::filesystem::path runtime_;
  std::filesystem::path home_;
  std::string display_;
  std::string bus_address_;
  std::map<std::string, std::string> vars_;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::vector<pid_t> other_buses_;
};

}  // namespace qn::testing
