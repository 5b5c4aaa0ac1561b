// The service host as a process: started as a child like systemd starts the
// unit, told apart through $NOTIFY_SOCKET, stopped with SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "service/restarts.hpp"
#include "support/child_process.hpp"
#include "support/foreign_datagram_socket.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qn::testing::TempDir;
using qn::testing::read_text_file;

// A child in its own process group with a notify socket of its own; killed
// and reaped when the test is done with it.
class Child {
 public:
  // `notify_socket`: what $NOTIFY_SOCKET names instead of the child's own.
  Child(std::vector<std::string> args, const fs::path& dir, const std::vector<std::string>& extra_env = {},
        const std::optional<std::string>& notify_socket = std::nullopt)
      : notify_path_((dir / "notify").string()),
        notify_(bound_socket(notify_path_)),
        child_(options(std::move(args), dir, notify_socket.value_or(notify_path_), extra_env)) {}
  ~Child() { ::close(notify_); }

  // The next notify message, or "" when none came within the limit.
  std::string notified(std::chrono::seconds limit = std::chrono::seconds(60)) {
    pollfd p{notify_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return "";
    char buf[512];
    const ssize_t n = ::recv(notify_, buf, sizeof buf, 0);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
  void signal(int sig) { child_.signal(sig); }
  // The exit code (-1 when it did not end within the limit or was killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto status = child_.wait(limit);
    return status ? qn::testing::ChildProcess::exit_code(*status) : -1;
  }
  std::string err() const { return child_.err(); }

 private:
  static int bound_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  static qn::testing::ChildOptions options(std::vector<std::string> args, const fs::path& dir,
                                           const std::string& notify, const std::vector<std::string>& extra_env) {
    qn::testing::ChildOptions o;
    o.argv = std::move(args);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + notify, "HOME=" + dir.string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    o.env = std::move(env);
    return o;
  }

  std::string notify_path_;
  int notify_ = -1;
  qn::testing::ChildProcess child_;
};

// Waits until `path` holds `text`.
bool eventually_holds(const fs::path& path, const std::string& text) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    if (read_text_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ServiceProcess, RunsUntilSigtermThenStopsWithExitCodeZero) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  Child child({QN_HOST_PROBE, state.string(), "wait"}, dir.path());
  EXPECT_EQ(child.notified(), "READY=1\nSTATUS=running");
  const fs::path log = state / "logs" / "agent.log";
  ASSERT_TRUE(eventually_holds(log, " INFO probe: runner started\n"));
  child.signal(SIGHUP);  // answered "not implemented": nothing happens
  child.signal(SIGTERM);
  EXPECT_EQ(child.notified(), "STOPPING=1\nSTATUS=stopped");
  EXPECT_EQ(child.wait(), 0);
  const std::string text = read_text_file(log);
  EXPECT_NE(text.find(" INFO quarnel_agent::service: stopping\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO quarnel_agent::service: stopped\n"), std::string::npos) << text;
  EXPECT_EQ(child.err(), "");
}

TEST(ServiceProcess, TheLogFilterComesFromTheEnvironmentElseInfo) {
  struct Case {
    std::vector<std::string> env;
    bool info_logged;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{"SPDLOG_LEVEL=warn"}, false},
      {{"SPDLOG_LEVEL=probe=warn,info"}, false},
      {{"SPDLOG_LEVEL=no-such-level"}, true},
      {{"SPDLOG_LEVEL="}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    TempDir dir;
    const fs::path state = dir.path() / "state";
    Child child({QN_HOST_PROBE, state.string(), "wait"}, dir.path(), c.env);
    EXPECT_EQ(child.notified(), "READY=1\nSTATUS=running");
    // Every filter here lets warnings through: the runner has logged.
    ASSERT_TRUE(eventually_holds(state / "logs" / "agent.log", " WARN probe: runner waiting\n"));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    const std::string log = read_text_file(state / "logs" / "agent.log");
    EXPECT_EQ(log.find("INFO probe: runner started") != std::string::npos, c.info_logged) << log;
  }
}

TEST(ServiceProcess, ARunnerFailureEndsWithAFailureExitCode) {
  TempDir dir;
  const fs::path state = dir.path() / "state";
  Child child({QN_HOST_PROBE, state.string(), "fail"}, dir.path());
  EXPECT_EQ(child.notified(), "READY=1\nSTATUS=running");
  EXPECT_EQ(child.notified(), "STOPPING=1\nSTATUS=stopped after a failure (exit code 1)");
  EXPECT_EQ(child.wait(), 1);
  EXPECT_NE(read_text_file(state / "logs" / "agent.log").find(" ERROR quarnel_agent::service: runner: cannot build the client\n"),
            std::string::npos);
}

TEST(ServiceProcess, TheAgentsServiceCommand) {
  struct Case {
    std::string name;
    std::string toml;  // "{state}" stands for the state folder
    std::string err;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"configuration error", "state_dir = \"{state}\"\n",
       "config: server_url is not set (config file, --server-url or QUARNEL_SERVER_URL)\n",
       " ERROR quarnel_agent::service: config: server_url is not set (config file, --server-url or QUARNEL_SERVER_URL)\n"},
      {"the runner service cannot build its server client",
       "server_url = \"https://q.example\"\nstate_dir = \"{state}\"\nclient_cert = \"{state}.pem\"\n", "",
       " ERROR quarnel_agent::service: mTLS needs both client_cert and client_key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path state = dir.path() / "state";
    std::string toml = c.toml;
    for (auto at = toml.find("{state}"); at != std::string::npos; at = toml.find("{state}")) {
      toml.replace(at, 7, state.string());
    }
    const fs::path config = dir.write("agent.toml", toml);
    Child child({QN_AGENT_EXE, "service", "--config", config.string()}, dir.path());
    EXPECT_EQ(child.notified(), "READY=1\nSTATUS=running");
    EXPECT_EQ(child.notified(), "STOPPING=1\nSTATUS=stopped after a failure (exit code 1)");
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.err(), c.err);
    const std::string log = read_text_file(state / "logs" / "agent.log");
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  }
}

// Started by hand from a shell that kept another user's environment, the
// service tells its state only to a socket of root's (or of its own user),
// as the service manager's is: her socket, at a path of hers or in the
// abstract namespace, gets nothing, and the standard error says so once.
TEST(ServiceProcess, AsRootTheServiceTellsNothingToAnotherUsersNotifySocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root";
  constexpr std::uint32_t kHer = 3210987;  // a user id no account has
  const std::string tag = std::to_string(::getpid());
  struct Row {
    std::string name;
    std::string address;  // "{dir}" stands for the test's folder
    bool hers;
  };
  const std::vector<Row> rows = {
      {"her path", "{dir}/hers/notify", true},
      {"her abstract", "@qn-service-hers-" + tag, true},
      {"root's abstract", "@qn-service-root-" + tag, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // she passes it to a folder of hers
    std::string address = row.address;
    if (address.rfind("{dir}", 0) == 0) {
      address.replace(0, 5, dir.path().string());
      const fs::path folder = fs::path(address).parent_path();
      fs::create_directory(folder);
      ASSERT_EQ(::chown(folder.c_str(), kHer, kHer), 0);
    }
    qn::testing::ForeignDatagramSocket socket(row.hers ? kHer : 0, row.hers ? kHer : 0, address);
    ASSERT_TRUE(socket.made()) << socket.error();
    const fs::path state = dir.path() / "state";
    const fs::path config = dir.write("agent.toml", "state_dir = \"" + state.string() + "\"\n");
    Child child({QN_AGENT_EXE, "service", "--config", config.string()}, dir.path(), {}, address);
    EXPECT_EQ(child.wait(), 1);
    const std::string err = child.err();
    const std::string refused = "notify socket " + address +
                                " belongs to uid 3210987, neither root nor this user, as a service manager's would: "
                                "it is told nothing\n";
    if (row.hers) {
      EXPECT_EQ(socket.received(), std::vector<std::string>{});
      EXPECT_EQ(err.find(refused), 0u) << err;
      EXPECT_EQ(err.find(refused, refused.size()), std::string::npos) << "said more than once:\n" << err;
    } else {
      EXPECT_EQ(socket.received(), (std::vector<std::string>{"READY=1\nSTATUS=running",
                                                             "STOPPING=1\nSTATUS=stopped after a failure (exit code 1)"}));
      EXPECT_EQ(err.find("notify socket"), std::string::npos) << err;
    }
    EXPECT_NE(err.find("config: server_url is not set"), std::string::npos) << err;
  }
}

// The unit hands the service its restart delays and its runtime folder
// through the environment: a start that fails on its configuration is
// counted there, and the next start after it is a restart after a failure.
// A systemd that names no runtime folder (before 240) leaves the record to a
// folder of the service's own, owner-only, in its state directory.
TEST(ServiceProcess, TheAgentsServiceCommandCountsAFailedStart) {
  for (const bool runtime_folder : {true, false}) {
    SCOPED_TRACE(runtime_folder ? "with $RUNTIME_DIRECTORY" : "without $RUNTIME_DIRECTORY");
    TempDir dir;
    const fs::path state = dir.path() / "state";
    const fs::path run = dir.path() / "run";
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all);
    const fs::path config = dir.write("agent.toml", "state_dir = \"" + state.string() + "\"\n");
    std::vector<std::string> env = {"QUARNEL_RESTART_DELAYS=10 30 60", "QUARNEL_RESTART_RESET=86400"};
    if (runtime_folder) env.push_back("RUNTIME_DIRECTORY=" + run.string());
    const fs::path folder = runtime_folder ? run : state / "restart-pacing";
    for (const unsigned failures : {0u, 1u}) {
      SCOPED_TRACE(failures);
      const fs::path home = dir.path() / fmt::format("start-{}", failures);  // a notify socket of its own
      fs::create_directory(home);
      Child child({QN_AGENT_EXE, "service", "--config", config.string()}, home, env);
      EXPECT_EQ(child.notified(), "READY=1\nSTATUS=running");
      EXPECT_EQ(child.notified(), "STOPPING=1\nSTATUS=stopped after a failure (exit code 1)");
      EXPECT_EQ(child.wait(), 1);
      const auto record = qn::service::parse_restart_record(read_text_file(folder / "restarts"));
      ASSERT_TRUE(record) << record.error().message << "\n" << child.err();
      EXPECT_EQ(record->failures, failures);
      EXPECT_TRUE(record->running);  // never ended cleanly: the next start counts it
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_EQ(fs::exists(state / "restart-pacing"), !runtime_folder);
  }
}

}  // namespace
