// Root's commands on a display that another user serves. She (a throw-away
// account) runs her own Xvfb, with no logind session on it, that lets
// anyone in (as `xhost +si:localuser:root` lets root in) and listens on TCP
// too (as ssh's X forwarding reaches a display); root's shell kept her
// DISPLAY, as `su` keeps it, or her HOME too, as `sudo -E` does. Root's
// desktop journey, `desktop apps`, `desktop inspect`, `explore --desktop`
// and a headed browser journey refuse, naming the display, who serves it
// and what to do, and no program of root's connects to her display: her X
// server says who connects (its audit log names each local client's user
// and process, and each TCP client), and a client of root's that the test
// starts last shows that the log has caught up. A root worker started by
// hand refuses her display too. Where a logind session of hers
// (python3-dbusmock's logind) holds her display, the worker runs as her, in
// her session, also for `explore --desktop`.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/eventually.hpp"
#include "support/logind_mock.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::ChildOptions;
using qn::testing::ChildProcess;

// A hang guard only: a loaded machine takes far longer than these steps alone.
constexpr auto kPatience = std::chrono::minutes(5);

// A client of the X server, as its audit log names it.
struct Client {
  bool tcp = false;
  uid_t uid = 0;  // local clients
  pid_t pid = 0;  // local clients
};

// Her Xvfb, started as her in a folder of hers, and what its audit log says.
class HerDisplay {
 public:
  HerDisplay(const qn::testing::TestAccount& her, const fs::path& folder)
      : audit_(folder / "audit.log"), uid_(her.uid()) {
    ChildOptions o;
    o.argv = {"/usr/bin/setpriv", "--reuid",   std::to_string(her.uid()), "--regid", std::to_string(her.gid()),
              "--clear-groups",   "/bin/sh",   "-c",
              "exec Xvfb -displayfd 1 -ac -audit 4 -listen tcp -noreset -screen 0 1280x800x24 2>>" +
                  audit_.string()};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    o.output_pipe = true;
    xvfb_.emplace(std::move(o));
    const auto number = xvfb_->read_line(kPatience);
    if (number && !number->empty()) number_ = *number;
  }

  // Ended as an X server ends, so that it takes its lock and socket file
  // with it; killed only if it does not.
  ~HerDisplay() {
    if (!xvfb_) return;
    xvfb_->signal(SIGTERM);
    (void)xvfb_->wait(kPatience);
    xvfb_.reset();
    // What it left when killed, while still hers (another server may
    // have taken the number since).
    if (number_.empty()) return;
    for (const std::string& left : {"/tmp/.X11-unix/X" + number_, "/tmp/.X" + number_ + "-lock"}) {
      struct stat st {};
      if (::lstat(left.c_str(), &st) == 0 && st.st_uid == uid_) ::unlink(left.c_str());
    }
  }
  HerDisplay(const HerDisplay&) = delete;
  HerDisplay& operator=(const HerDisplay&) = delete;

  bool ok() const { return !number_.empty(); }
  // ":N"
  std::string local() const { return ":" + number_; }
  // "127.0.0.1:N"
  std::string tcp() const { return "127.0.0.1:" + number_; }

  // The clients that connected so far, in the server's order.
  std::vector<Client> clients() const {
    std::vector<Client> out;
    std::ifstream in(audit_);
    static const std::regex local(R"(connected from local host \( uid=(\d+) gid=\d+ pid=(\d+) \))");
    static const std::regex tcp(R"(connected from IP )");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, local)) {
        out.push_back({false, static_cast<uid_t>(std::stoul(m[1])), static_cast<pid_t>(std::stol(m[2]))});
      } else if (std::regex_search(line, tcp)) {
        out.push_back({true, 0, 0});
      }
    }
    return out;
  }

 private:
  fs::path audit_;
  uid_t uid_ = 0;
  std::optional<ChildProcess> xvfb_;
  std::string number_;
};

// A client of root's on `display` that connects and ends, once the X
// server has logged it: the server logs the clients of one socket in the
// order they connect, so every client before it is logged by then. Its
// process's id (0 over TCP, where the log names none).
pid_t roots_client(const HerDisplay& her, const std::string& display, bool over_tcp) {
  auto tcp_clients = [&] {
    const auto all = her.clients();
    return std::count_if(all.begin(), all.end(), [](const Client& c) { return c.tcp; });
  };
  const auto tcp_before = tcp_clients();
  ChildOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import ctypes, sys\n"
            "x = ctypes.CDLL('libX11.so.6')\n"
            "x.XOpenDisplay.restype = ctypes.c_void_p\n"
            "x.XCloseDisplay.argtypes = [ctypes.c_void_p]\n"
            "d = x.XOpenDisplay(sys.argv[1].encode())\n"
            "sys.exit(0 if d and x.XCloseDisplay(d) == 0 else 1)\n",
            display};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  ChildProcess client(std::move(o));
  const auto status = client.wait(kPatience);
  EXPECT_TRUE(status && ChildProcess::exit_code(*status) == 0) << "root's own client did not reach " << display;
  const pid_t pid = client.pid();
  EXPECT_TRUE(qn::testing::eventually(
      [&] {
        if (over_tcp) return tcp_clients() > tcp_before;
        const auto all = her.clients();
        return std::any_of(all.begin(), all.end(), [&](const Client& c) { return !c.tcp && c.pid == pid; });
      },
      kPatience))
      << "the audit log never named root's own client";
  return over_tcp ? 0 : pid;
}

class OthersDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root's commands are judged by who serves the display";
    QN_SKIP_WITHOUT_DESKTOP_AGENT();
    her_.emplace("qntothersdisp");
    ASSERT_TRUE(*her_) << her_->error();
    folder_.emplace("qn-her-display");
    ASSERT_EQ(::chown(folder_->path().c_str(), her_->uid(), her_->gid()), 0);
    ASSERT_EQ(::chmod(folder_->path().c_str(), 0755), 0);
    display_.emplace(*her_, folder_->path());
    ASSERT_TRUE(display_->ok()) << "her Xvfb did not report its display";
    // Her session bus's address, which root's shell kept: a socket of hers
    // that no one serves (nothing gets as far as asking it).
    bus_ = folder_->path() / "bus";
  }

  // Runs the agent as root with `env` over a clean environment.
  qn::testing::ChildOutcome run(std::vector<std::string> args, std::map<std::string, std::string> env) {
    qn::testing::AgentRun r;
    r.args = std::move(args);
    r.env = std::move(env);
    r.env.emplace("NO_COLOR", "1");
    r.env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_.string());
    r.limits.limit = kPatience;
    r.program = qn::testing::DesktopAgent::get().program();
    return qn::testing::run_agent(r);
  }

  std::optional<qn::testing::TestAccount> her_;
  std::optional<qn::testing::TempDir> folder_;
  std::optional<HerDisplay> display_;
  fs::path bus_;
};

TEST_F(OthersDisplay, RootsCommandsRefuseAndNothingOfRootsConnects) {
  const std::string journey = std::string(QN_SOURCE_DIR) + "/examples/widget-factory.journey.toml";
  // A browser journey whose page is never reached.
  const fs::path browser_journey = folder_->path() / "page.journey.toml";
  std::ofstream(browser_journey) << "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n"
                                    "metadata = { name = \"page\", owner = \"e2e\" }\n"
                                    "[spec]\ninterval = \"5m\"\ntimeout = \"60s\"\n"
                                    "selector = { matchLabels = { env = \"e2e\" } }\nscript = \"app.step('x');\"\n"
                                    "[spec.browser]\nstartUrl = \"http://127.0.0.1:1/\"\n";
  const std::string name = her_->name();
  const std::string uid = std::to_string(her_->uid());
  const std::string local = display_->local();
  const std::string tcp = display_->tcp();
  auto refusal = [&](const std::string& display) {
    return "display " + display + " is served by " + name + " (uid " + uid + "), and no logind session of " + name +
           " holds it: root runs no program on another user's display; run the command as " + name +
           ", or as root on a display of root's own";
  };
  const std::string over_network = "display " + tcp +
                                   " is reached over the network, where any user may serve it: root runs no program "
                                   "on a display it cannot tell is root's own; run the command as the display's user, "
                                   "or as root on a display of root's own";
  const std::string window = "chromium does not show a window as root on a display that is not root's own: display " +
                             local + " is served by " + name + " (uid " + uid + "); run --headed as " + name +
                             ", or as root on a display of root's own";
  // As `sudo -E` keeps it: her places besides.
  const std::map<std::string, std::string> kept_by_sudo = {
      {"HOME", folder_->path().string()},
      {"XDG_CONFIG_HOME", (folder_->path() / "config").string()},
      {"XDG_RUNTIME_DIR", folder_->path().string()},
  };
  const std::vector<std::string> explore = {"explore",      "--server-url", "https://127.0.0.1:9", "--pair",
                                            "qpc_notused", "--desktop",    "--no-sandbox"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string display;
    bool sudo;
    int code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a desktop journey, DISPLAY kept by su", {"journey", "run", journey}, local, false, 2, refusal(local)},
      {"a desktop journey, her environment kept by sudo -E", {"journey", "run", journey}, local, true, 2,
       refusal(local)},
      {"desktop apps", {"desktop", "apps"}, local, false, 2, refusal(local)},
      {"desktop inspect, the display named with its screen", {"desktop", "inspect", "gtk3-widget-factory"},
       "unix" + local + ".0", false, 1, refusal("unix" + local + ".0")},
      {"explore --desktop", explore, local, false, 1, refusal(local)},
      {"a headed browser journey", {"journey", "run", "--headed", "--no-sandbox", browser_journey.string()}, local,
       true, 2, window},
      {"a desktop journey over TCP", {"journey", "run", journey}, tcp, false, 2, over_network},
      {"desktop inspect over TCP", {"desktop", "inspect", "gtk3-widget-factory"}, tcp, false, 1, over_network},
      {"explore --desktop over TCP", explore, tcp, true, 1, over_network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = display_->clients().size();
    std::map<std::string, std::string> env = {{"DISPLAY", c.display}};
    if (c.sudo) env.insert(kept_by_sudo.begin(), kept_by_sudo.end());
    const auto r = run(c.args, env);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;

    // Of the clients since the command started, root's own last one alone.
    const bool over_tcp = c.display == tcp;
    const pid_t control = roots_client(*display_, c.display, over_tcp);
    const auto all = display_->clients();
    std::size_t tcp_clients = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].tcp) {
        ++tcp_clients;
        continue;
      }
      EXPECT_TRUE(all[i].uid != 0 || all[i].pid == control)
          << "process " << all[i].pid << " of root's connected to her display";
    }
    EXPECT_EQ(tcp_clients, over_tcp ? 1u : 0u) << "a client of root's command connected over TCP";
  }
}

// A worker that root starts any other way (the agent's desktop-worker by
// hand) judges its display itself before it opens it.
TEST_F(OthersDisplay, ARootWorkerStartedOtherwiseRefusesHerDisplay) {
  struct Case {
    std::string display;
    std::string why;
  };
  const std::vector<Case> cases = {
      {display_->local(), "display " + display_->local() + " is served by " + her_->name() + " (uid " +
                              std::to_string(her_->uid()) + ")"},
      {display_->tcp(), "display " + display_->tcp() + " is reached over the network, where any user may serve it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const std::size_t before = display_->clients().size();
    ChildOptions o;
    o.argv = {qn::testing::DesktopAgent::get().program().string(), "desktop-worker"};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + c.display,
                                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_.string()};
    o.merge_error = true;
    ChildProcess worker(std::move(o));
    const auto status = worker.wait(kPatience);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ChildProcess::exit_code(*status), 1);
    EXPECT_EQ(worker.out(), "desktop worker: desktop automation is not available on this system: " + c.why +
                                ": root's worker runs on a display of root's own alone\n");
    const bool over_tcp = c.display == display_->tcp();
    const pid_t control = roots_client(*display_, c.display, over_tcp);
    const auto all = display_->clients();
    std::size_t tcp_clients = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].tcp) {
        ++tcp_clients;
        continue;
      }
      EXPECT_TRUE(all[i].uid != 0 || all[i].pid == control)
          << "process " << all[i].pid << " of root's connected to her display";
    }
    EXPECT_EQ(tcp_clients, over_tcp ? 1u : 0u) << "the worker connected over TCP";
  }
}

// Where a logind session of hers holds her display, root's desktop journey
// and root's `explore --desktop` start their worker as her, in her session.
TEST_F(OthersDisplay, TheWorkerRunsAsHerWhereHerSessionHoldsHerDisplay) {
  // Her session bus's socket, which nothing serves any more (her worker
  // goes no further than her display), and the first process of her
  // session.
  const int bus_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bus_fd, 0);
  sockaddr_un bus_addr{};
  bus_addr.sun_family = AF_UNIX;
  std::strncpy(bus_addr.sun_path, bus_.c_str(), sizeof bus_addr.sun_path - 1);
  ASSERT_EQ(::bind(bus_fd, reinterpret_cast<const sockaddr*>(&bus_addr), sizeof bus_addr), 0);
  ::close(bus_fd);
  ASSERT_EQ(::chown(bus_.c_str(), her_->uid(), her_->gid()), 0);
  ChildOptions leader_options;
  leader_options.argv = {"/usr/bin/setpriv", "--reuid", std::to_string(her_->uid()), "--regid",
                         std::to_string(her_->gid()), "--clear-groups", "/bin/sleep", "600"};
  leader_options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + display_->local(),
                                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_.string()};
  ChildProcess leader(std::move(leader_options));
  ASSERT_TRUE(qn::testing::eventually(
      [&] {
        return qn::testing::read_proc_file("/proc/" + std::to_string(leader.pid()) + "/cmdline").rfind("/bin/sleep", 0) ==
               0;
      },
      10s));
  qn::testing::LogindMock logind;
  logind.add_session("7", her_->uid(), her_->name(), true);
  logind.update("7", {{"Type", std::string("x11")},
                      {"Display", display_->local()},
                      {"Leader", static_cast<std::uint32_t>(leader.pid())}});

  const std::string journey = std::string(QN_SOURCE_DIR) + "/examples/widget-factory.journey.toml";
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"a desktop journey", {"journey", "run", journey}},
      {"explore --desktop",
       {"explore", "--server-url", "https://127.0.0.1:9", "--pair", "qpc_notused", "--desktop", "--no-sandbox"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = display_->clients().size();
    const auto r = run(c.args, {{"DISPLAY", display_->local()}, {"DBUS_SYSTEM_BUS_ADDRESS", logind.address()}});
    // Her worker reaches her display and goes no further (her bus does not
    // answer): the command fails after it.
    EXPECT_NE(r.code, 0) << r.out << r.err;
    const pid_t control = roots_client(*display_, display_->local(), false);
    bool hers = false;
    const auto all = display_->clients();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].tcp) continue;
      if (all[i].uid == her_->uid()) hers = true;
      EXPECT_TRUE(all[i].uid != 0 || all[i].pid == control)
          << "process " << all[i].pid << " of root's connected to her display\n"
          << r.out << r.err;
    }
    EXPECT_TRUE(hers) << "no worker of hers reached her display\n" << r.out << r.err;
  }
}

}  // namespace
