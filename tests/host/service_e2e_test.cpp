// The service host as a process: started as a child like systemd starts the
// unit, told apart through $NOTIFY_SOCKET, stopped with SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qn::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A child in its own process group with a notify socket of its own; killed
// and reaped when the test is done with it.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& dir, const std::vector<std::string>& extra_env = {})
      : dir_(dir) {
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "notify").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(notify_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + path, "HOME=" + dir.string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (dir / "stdout").string();
    const std::string err = (dir / "stderr").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(notify_);
  }

  // The next notify message, or "" when none came within the limit.
  std::string notified(std::chrono::seconds limit = std::chrono::seconds(60)) {
    pollfd p{notify_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) <= 0) return "";
    char buf[512];
    const ssize_t n = ::recv(notify_, buf, sizeof buf, 0);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit code (-1 when it did not end within the limit or was killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string err() const { return slurp(dir_ / "stderr"); }

 private:
  fs::path dir_;
  int notify_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits until `path` holds `text`.
bool eventually_holds(const fs::path& path, const std::string& text) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    if (slurp(path).find(text) != std::string::npos) return true;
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
  const std::string text = slurp(log);
  EXPECT_NE(text.find(" INFO quarnel_agent::winsvc: stopping\n"), std::string::npos) << text;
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
    const std::string log = slurp(state / "logs" / "agent.log");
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
  EXPECT_NE(slurp(state / "logs" / "agent.log").find(" ERROR quarnel_agent::winsvc: runner: cannot build the client\n"),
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
       " ERROR quarnel_agent::winsvc: config: server_url is not set (config file, --server-url or QUARNEL_SERVER_URL)\n"},
      {"the runner service cannot build its server client",
       "server_url = \"https://q.example\"\nstate_dir = \"{state}\"\nclient_cert = \"{state}.pem\"\n", "",
       " ERROR quarnel_agent::winsvc: mTLS needs both client_cert and client_key\n"},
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
    const std::string log = slurp(state / "logs" / "agent.log");
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  }
}

}  // namespace
