// The desktop commands run by hand as root on a display of another user's
// session: the worker runs as that user, so nothing of her desktop's
// choosing (the modules and settings her display names) runs as root. On a
// display that no other user's session has, the worker runs as root as
// before.
//
// The display is a listening socket of the test's own under the display's
// abstract name, which the X library tries first: it takes the worker's
// connection, notes the connecting process's user from the kernel
// (SO_PEERCRED) and its command line while it waits for the server's
// answer, and closes it, so the worker ends without a display. logind is
// python3-dbusmock's on a bus of the test's own; a throw-away account is
// the desktop user, and a process of hers opened her session with a session
// bus's address in its environment (a socket of hers that no one serves:
// the worker only needs to know of one before it opens the display).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/logind_mock.hpp"
#include "support/proc.hpp"
#include "support/root_program_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process that connected to the display.
struct Peer {
  uid_t uid = 0;
  pid_t pid = 0;
  std::string cmdline;  // its arguments joined by blanks
};

// A stand-in X display on the first free number from 600 on, claimed as an
// X server claims one (its lock file, made only when missing) and served
// from a thread until the object goes.
class CatchingDisplay {
 public:
  CatchingDisplay() {
    for (int n = 600; n < 1000 && number_ < 0; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (lock_fd < 0) continue;
      const std::string text = std::to_string(::getpid()) + "\n";
      (void)!::write(lock_fd, text.data(), text.size());
      ::close(lock_fd);
      struct stat st {};
      const bool path_taken = ::lstat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0;
      if (!path_taken && listen_on(n)) {
        number_ = n;
        lock_ = lock;
      } else {
        ::unlink(lock.c_str());
      }
    }
    if (number_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~CatchingDisplay() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (!lock_.empty()) ::unlink(lock_.c_str());
  }
  CatchingDisplay(const CatchingDisplay&) = delete;
  CatchingDisplay& operator=(const CatchingDisplay&) = delete;

  bool ok() const { return thread_.joinable(); }
  int number() const { return number_; }
  std::string name() const { return ":" + std::to_string(number_); }

  std::vector<Peer> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(peers_, {});
  }

 private:
  bool listen_on(int n) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      return false;
    }
    listener_ = fd;
    return true;
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        // The client waits for the server's answer: it is there to be looked at.
        std::string cmdline = qn::testing::read_proc_file("/proc/" + std::to_string(cred.pid) + "/cmdline");
        for (char& c : cmdline) {
          if (c == '\0') c = ' ';
        }
        std::lock_guard lock(mutex_);
        peers_.push_back({cred.uid, cred.pid, cmdline});
      }
      ::close(conn);
    }
  }

  int number_ = -1;
  std::string lock_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Peer> peers_;
};

// Copies `from` into `dir` with `mode`.
fs::path place(const fs::path& from, const fs::path& dir, fs::perms mode) {
  const fs::path to = dir / from.filename();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, mode);
  return to;
}

TEST(DesktopCommandsAsRoot, TheWorkerRunsAsTheUserOfTheDisplaysSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root starts the worker as the display's user";
  qn::testing::TestAccount account("qntdispuser");
  ASSERT_TRUE(account) << account.error();
  CatchingDisplay display;
  ASSERT_TRUE(display.ok()) << "no free display number from 600 on";
  // The agent and its desktop module where the account may run the agent
  // but not read it, as an installed agent is: it is started from there.
  qn::testing::RootProgramDir programs("qn-display-user");
  if (!programs.why_not().empty()) GTEST_SKIP() << programs.why_not();
  const fs::path agent = place(QN_AGENT_EXE, programs.path(), fs::perms(0711));
  place(fs::path(QN_AGENT_EXE).parent_path() / "quarnel-desktop-x11.so", programs.path(), fs::perms(0644));

  // Her session bus's socket, and the first process of her session.
  qn::testing::TempDir dir("qn-display-user");
  fs::permissions(dir.path(), fs::perms(0711));
  const fs::path bus = dir.path() / "bus";
  const int bus_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bus_fd, 0);
  const std::unique_ptr<const int, void (*)(const int*)> bus_closed(&bus_fd, [](const int* fd) { ::close(*fd); });
  sockaddr_un bus_addr{};
  bus_addr.sun_family = AF_UNIX;
  std::strncpy(bus_addr.sun_path, bus.c_str(), sizeof bus_addr.sun_path - 1);
  ASSERT_EQ(::bind(bus_fd, reinterpret_cast<const sockaddr*>(&bus_addr), sizeof bus_addr), 0);
  ASSERT_EQ(::listen(bus_fd, 4), 0);
  ASSERT_EQ(::chown(bus.c_str(), account.uid(), account.gid()), 0);
  qn::testing::ChildOptions leader_options;
  leader_options.argv = {"/usr/bin/setpriv", "--reuid", std::to_string(account.uid()), "--regid",
                         std::to_string(account.gid()), "--clear-groups", "/bin/sleep", "600"};
  leader_options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + display.name(),
                                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string()};
  qn::testing::ChildProcess leader(std::move(leader_options));
  ASSERT_TRUE(qn::testing::eventually(
      [&] {
        return qn::testing::read_proc_file("/proc/" + std::to_string(leader.pid()) + "/cmdline").rfind("/bin/sleep", 0) ==
               0;
      },
      10s));

  qn::testing::LogindMock logind;
  const std::string journey = std::string(QN_SOURCE_DIR) + "/examples/widget-factory.journey.toml";
  const std::string other_display = ":" + std::to_string(display.number() + 1);

  enum class Seat { hers, hers_elsewhere, roots, none, no_logind };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Seat seat;
    std::string display;  // DISPLAY
    bool as_her;
  };
  const std::vector<Case> cases = {
      {"apps on her display", {"desktop", "apps"}, Seat::hers, display.name(), true},
      {"inspect on her display, named with its screen", {"desktop", "inspect", "Notepad"}, Seat::hers,
       "unix" + display.name() + ".0", true},
      {"a desktop journey on her display", {"journey", "run", journey}, Seat::hers, display.name(), true},
      {"her session is on another display", {"desktop", "apps"}, Seat::hers_elsewhere, display.name(), false},
      {"root's own session on the display", {"desktop", "apps"}, Seat::roots, display.name(), false},
      {"no session on the display", {"desktop", "inspect", "Notepad"}, Seat::none, display.name(), false},
      {"logind does not answer", {"desktop", "apps"}, Seat::no_logind, display.name(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seat == Seat::hers || c.seat == Seat::hers_elsewhere) {
      logind.add_session("7", account.uid(), account.name(), true);
      logind.update("7", {{"Type", std::string("x11")},
                          {"Display", c.seat == Seat::hers ? display.name() : other_display},
                          {"Leader", static_cast<std::uint32_t>(leader.pid())}});
    } else if (c.seat == Seat::roots) {
      logind.add_session("7", 0, "root", true);
      logind.update("7", {{"Type", std::string("x11")}, {"Display", display.name()}});
    }
    qn::testing::AgentRun run;
    run.args = c.args;
    // The terminal's session bus: the same socket, which the worker only
    // needs to know of.
    run.env = {{"DISPLAY", c.display}, {"NO_COLOR", "1"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()}};
    run.env["DBUS_SYSTEM_BUS_ADDRESS"] =
        c.seat == Seat::no_logind ? "unix:path=" + (programs.path() / "no-bus").string() : logind.address();
    const auto r = qn::testing::run_program_clean(agent, run);
    if (c.seat == Seat::hers || c.seat == Seat::hers_elsewhere || c.seat == Seat::roots) logind.remove_session("7");

    const std::vector<Peer> peers = display.take();
    // Where the worker runs is not the command's to say: its output is the
    // worker's failure to open the display and nothing else.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("cannot open the X display " + display.name() + "\n"), std::string::npos) << r.err;
    ASSERT_FALSE(peers.empty()) << "no worker reached the display\n" << r.out << r.err;
    const uid_t want = c.as_her ? account.uid() : 0;
    for (const Peer& p : peers) {
      EXPECT_NE(p.cmdline.find("desktop-worker"), std::string::npos) << p.pid << ": " << p.cmdline;
      EXPECT_EQ(p.uid, want) << p.cmdline << "\n" << r.out << r.err;
    }
  }
}

}  // namespace
