#include "platform/process.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/process_io.hpp"
#include "platform/process_start.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/proc.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::eventually;
using qn::platform::ExitStatus;
using qn::platform::LineReader;
using qn::platform::PipeWriter;
using qn::platform::Process;
using qn::platform::ProcessOptions;
using qn::platform::Stdio;
using qn::platform::kill_all_children;

ProcessOptions shell(std::string script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

Process start(const ProcessOptions& options) {
  auto p = qn::platform::spawn(options);
  if (!p) throw std::runtime_error("spawn failed: " + p.error().message);
  return std::move(*p);
}

// Runs a coroutine on `io` (up to `limit`) and returns its value.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 5000ms) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out = std::move(value);
  });
  io.restart();
  io.run_for(limit);
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("the task did not finish in time");
  return std::move(*out);
}

// Every line until the end of output.
asio::awaitable<std::vector<std::string>> read_all(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = co_await reader.next_line()) lines.push_back(std::move(*line));
  co_return lines;
}

std::set<std::string> open_fds(long pid) {
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    fds.insert(e.path().filename().string());
  }
  return fds;
}

// True when `pid` is not our child any more (it was reaped).
bool reaped(long pid) {
  int ws = 0;
  return ::waitpid(static_cast<pid_t>(pid), &ws, WNOHANG) == -1 && errno == ECHILD;
}

// True when `pid` does not run: gone, or a zombie waiting for its parent.
bool dead(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "qn-process-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// --- starting ---------------------------------------------------------------

TEST(ProcessSpawn, FailuresCarryTheSystemText) {
  ScratchDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string name;
    ProcessOptions options;
    std::string expected;
  };
  auto with = [](std::string program, std::string cwd = {}) {
    ProcessOptions o;
    o.program = std::move(program);
    o.cwd = std::move(cwd);
    return o;
  };
  ProcessOptions nul_arg = with("/bin/true");
  nul_arg.args = {std::string("a\0b", 3)};
  ProcessOptions bad_env = with("/bin/true");
  bad_env.env = qn::platform::Environment{{"A=B", "c"}};
  const std::vector<Case> cases = {
      {"missing program", with("/nonexistent/qn-no-such-program"), "No such file or directory (os error 2)"},
      {"not executable", with((dir.path() / "not-executable").string()), "Permission denied (os error 13)"},
      {"a directory", with(dir.path().string()), "Permission denied (os error 13)"},
      {"relative name without PATH search", with("qn-no-such-program"), "No such file or directory (os error 2)"},
      {"missing working directory", with("/bin/true", "/nonexistent/qn-dir"),
       "working directory /nonexistent/qn-dir: No such file or directory (os error 2)"},
      {"NUL in an argument", nul_arg, "a program path or argument contains a NUL byte"},
      {"'=' in a variable name", bad_env, "invalid environment variable name \"A=B\""},
  };
  int ws = 0;
  const bool no_children_before = ::waitpid(-1, &ws, WNOHANG) == -1 && errno == ECHILD;
  for (const auto& c : cases) {
    auto p = qn::platform::spawn(c.options);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message, c.expected) << c.name;
  }
  // A failed start leaves no child behind.
  if (no_children_before) {
    EXPECT_EQ(::waitpid(-1, &ws, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(ProcessSpawn, ExitStatusOfExitAndSignal) {
  struct Case {
    std::string script;
    ExitStatus expected;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", {0, 0}, "exit code 0"},
      {"exit 3", {3, 0}, "exit code 3"},
      {"kill -TERM $$", {-1, SIGTERM}, "signal 15"},
  };
  for (const auto& c : cases) {
    Process p = start(shell(c.script));
    auto status = p.wait_for(5000ms);
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_TRUE(status->has_value()) << c.script;
    EXPECT_EQ(**status, c.expected) << c.script;
    EXPECT_EQ((*status)->to_string(), c.text);
    EXPECT_EQ((*status)->success(), c.expected.code == 0 && c.expected.signal == 0);
    auto again = p.reap();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.expected);
  }
}

TEST(ProcessSpawn, EnvironmentWorkingDirectoryAndArguments) {
  ScratchDir dir;
  ProcessOptions o = shell("printf '%s\\n' \"$FOO\" \"${HOME-unset}\" \"$(pwd)\" \"$0\" \"$1\"");
  o.args.push_back("zero");
  o.args.push_back("two words");
  o.env = qn::platform::Environment{{"FOO", "bar baz"}, {"PATH", "/usr/bin:/bin"}};
  o.cwd = dir.path().string();
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  asio::io_context io;
  LineReader reader(io.get_executor(), p.take_stdout());
  const auto lines = run(io, read_all(reader));
  EXPECT_THAT(lines, ::testing::ElementsAre("bar baz", "unset", fs::canonical(dir.path()).string(), "zero",
                                            "two words"));
  EXPECT_TRUE(p.reap()->success());
}

TEST(ProcessSpawn, InheritsTheEnvironmentByDefault) {
  ::setenv("QN_PROCESS_TEST_VALUE", "inherited", 1);
  ProcessOptions o = shell("echo \"$QN_PROCESS_TEST_VALUE\"");
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  asio::io_context io;
  LineReader reader(io.get_executor(), p.take_stdout());
  EXPECT_THAT(run(io, read_all(reader)), ::testing::ElementsAre("inherited"));
  const auto env = qn::platform::current_environment();
  EXPECT_NE(std::find(env.begin(), env.end(), std::pair<std::string, std::string>("QN_PROCESS_TEST_VALUE", "inherited")),
            env.end());
}

// No child gets the agent's secret variables: neither from the agent's own
// environment nor from one given in the options. The child prints its
// whole environment.
TEST(ProcessSpawn, ChildrenNeverGetTheAgentsSecretVariables) {
  const std::vector<std::pair<std::string, std::string>> secrets{
      {"QUARNEL_SECRET_PW", "s3cret-pw"},         {"quarnel_secret_pin", "s3cret-pin"},
      {"QUARNEL_ENROLLMENT_TOKEN", "qet_s3cret"}, {"QUARNEL_PAIRING_CODE", "qpc_s3cret"},
      {"QUARNEL_HELPER_TOKEN", "qht_s3cret"},     {"QUARNEL_DESKTOP_PASSWORD", "s3cret-desk"}};
  const std::pair<std::string, std::string> kept{"QUARNEL_SERVER_URL", "https://q.test"};
  for (const auto& [name, value] : secrets) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv(kept.first.c_str(), kept.second.c_str(), 1);
  struct Unset {
    const std::vector<std::pair<std::string, std::string>>& names;
    ~Unset() {
      for (const auto& n : names) ::unsetenv(n.first.c_str());
      ::unsetenv("QUARNEL_SERVER_URL");
    }
  } unset{secrets};

  qn::platform::Environment given = secrets;
  given.push_back(kept);
  given.emplace_back("PATH", "/usr/bin:/bin");
  for (const bool inherit : {true, false}) {
    ProcessOptions o;
    o.program = "/usr/bin/env";
    if (!inherit) o.env = given;
    o.stdout_mode = Stdio::pipe;
    Process p = start(o);
    asio::io_context io;
    LineReader reader(io.get_executor(), p.take_stdout());
    const auto lines = run(io, read_all(reader));
    EXPECT_TRUE(p.reap()->success());
    EXPECT_NE(std::find(lines.begin(), lines.end(), kept.first + "=" + kept.second), lines.end()) << inherit;
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      EXPECT_FALSE(qn::platform::is_secret_variable(line.substr(0, line.find('=')))) << line;
    }
  }
  for (const std::string_view name : {"QUARNEL_SECRET", "QUARNEL_SERVER_URL", "XQUARNEL_SECRET_A", "QUARNEL_PAIRING"})
    EXPECT_FALSE(qn::platform::is_secret_variable(name)) << name;
}

// A reader held at a bound reads no byte past it, inside an endless line as
// between lines, keeps what it read, and carries on once the bound is
// raised; the writer waits meanwhile.
TEST(LineReaderBound, ReadsNoFurtherThanItsBound) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "printf 'abc\\n'; head -c 307200 /dev/zero | tr '\\0' x; printf '\\nend\\n'"};
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  asio::io_context io;
  LineReader reader(io.get_executor(), p.take_stdout(), 16 * 1024);
  constexpr std::uint64_t kBound = 100 * 1024;
  reader.hold_at(kBound);
  struct Read {
    std::vector<std::string> lines;
    bool held = false;
    std::uint64_t bytes = 0;
  };
  auto until_stop = [&]() -> asio::awaitable<Read> {
    Read r;
    while (auto line = co_await reader.next_line()) r.lines.push_back(std::move(*line));
    r.held = reader.held();
    r.bytes = reader.bytes_read();
    co_return r;
  };
  const Read first = run(io, until_stop(), 60000ms);
  EXPECT_TRUE(first.held);
  EXPECT_EQ(first.bytes, kBound);
  ASSERT_EQ(first.lines.size(), 2u);
  EXPECT_EQ(first.lines[0], "abc");
  EXPECT_EQ(first.lines[1], std::string(16 * 1024, 'x'));  // cut; the rest is dropped as it comes
  // Still held: nothing more is read however often it is asked.
  const Read again = run(io, until_stop(), 60000ms);
  EXPECT_TRUE(again.held);
  EXPECT_EQ(again.bytes, kBound);
  EXPECT_TRUE(again.lines.empty());
  reader.hold_at(std::nullopt);
  const Read rest = run(io, until_stop(), 60000ms);
  EXPECT_FALSE(rest.held);
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(rest.bytes, 4u + 307200u + 5u);
  EXPECT_EQ(rest.lines, std::vector<std::string>{"end"});
  EXPECT_TRUE(p.reap()->success());
}

TEST(ProcessSpawn, NullStdinGivesEndOfInput) {
  ProcessOptions o;
  o.program = "/bin/cat";
  o.stdin_mode = Stdio::null;
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  EXPECT_FALSE(p.take_stdin());  // only asked-for pipes exist
  asio::io_context io;
  LineReader reader(io.get_executor(), p.take_stdout());
  EXPECT_TRUE(run(io, read_all(reader)).empty());
  auto status = p.wait_for(5000ms);
  ASSERT_TRUE(status && status->has_value());
  EXPECT_TRUE((*status)->success());
}

// The child must see exactly 0, 1 and 2, even when the agent holds descriptors
// that are not close-on-exec (opened by some library, say).
TEST(ProcessSpawn, ChildInheritsOnlyTheStandardStreams) {
  const int null_fd = ::open("/dev/null", O_RDONLY);
  const int high_fd = ::dup2(null_fd, 200);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  ASSERT_GE(null_fd, 3);
  ASSERT_EQ(high_fd, 200);

  for (Stdio mode : {Stdio::inherit, Stdio::null, Stdio::pipe}) {
    ProcessOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    o.stdin_mode = mode;
    o.stdout_mode = mode;
    o.stderr_mode = mode;
    Process p = start(o);
    // The dynamic loader may hold a library open for a moment after exec; an
    // inherited descriptor would stay for good.
    const std::set<std::string> standard{"0", "1", "2"};
    EXPECT_TRUE(eventually([&] { return open_fds(p.pid()) == standard; }))
        << ::testing::PrintToString(open_fds(p.pid()));
  }
  ::close(null_fd);
  ::close(high_fd);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
}

// Descriptors passed at chosen numbers arrive there and nothing else does,
// also when the numbers asked for are where the agent's own descriptors lie
// (here: each pipe end goes where the other one is).
TEST(ProcessSpawn, PassedDescriptorsArriveAtTheirNumbersAndNothingElse) {
  const int leaky = ::dup2(::open("/dev/null", O_RDONLY), 201);
  ASSERT_EQ(leaky, 201);
  for (bool swapped : {false, true}) {
    auto to_child = qn::platform::make_pipe();
    auto from_child = qn::platform::make_pipe();
    ASSERT_TRUE(to_child && from_child);
    const int in = to_child->read.native_handle();
    const int out = from_child->write.native_handle();
    const int in_at = swapped ? out : 3;
    const int out_at = swapped ? in : 4;
    auto o = shell(R"(read line </proc/self/fd/$0; echo "got $line" >/proc/self/fd/$1; exec sleep 30)");
    o.args.push_back(std::to_string(in_at));
    o.args.push_back(std::to_string(out_at));
    o.pass = {{in, in_at}, {out, out_at}};
    Process p = start(o);
    to_child->read.close();
    from_child->write.close();
    const std::string hello = "hello\n";
    ASSERT_EQ(::write(to_child->write.native_handle(), hello.data(), hello.size()),
              static_cast<ssize_t>(hello.size()));
    char buf[64] = {};
    pollfd ready{from_child->read.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    const ssize_t n = ::read(from_child->read.native_handle(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "got hello\n") << swapped;
    const std::set<std::string> expected{"0", "1", "2", std::to_string(in_at), std::to_string(out_at)};
    EXPECT_TRUE(eventually([&] { return open_fds(p.pid()) == expected; }))
        << swapped << ::testing::PrintToString(open_fds(p.pid()));
  }
  ::close(leaky);

  // Numbers that would replace a standard stream, or twice the same number.
  for (const auto& pass : std::vector<std::vector<qn::platform::PassedHandle>>{
           {{0, 2}}, {{0, 5}, {1, 5}}, {{-1, 5}}}) {
    auto o = shell("exit 0");
    o.pass = pass;
    auto refused = qn::platform::spawn(o);
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error().message, fmt::format("invalid descriptor to pass at {}", pass.back().number));
  }
}

TEST(ProcessSpawn, ChildStartsWithDefaultSigpipeAndNoBlockedSignals) {
  qn::platform::ignore_sigpipe();
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);

  ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  Process p = start(o);
  std::ifstream status("/proc/" + std::to_string(p.pid()) + "/status");
  std::string line;
  unsigned long long ignored = ~0ULL;
  unsigned long long blocked = ~0ULL;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(blocked, 0u);
}

// --- waiting, killing, reaping -------------------------------------------------

// A child that is to end with the agent gets SIGKILL as its parent-death
// signal, and outlives the thread that started it: the signal comes with the
// end of the process, never with the end of a thread (a pool thread that
// ends after a while would otherwise take the browser along).
TEST(ProcessSpawn, AChildThatEndsWithTheAgentOutlivesTheThreadThatStartedIt) {
  struct Case {
    bool end_with_parent;
    const char* signal;  // what the child reads as its parent-death signal
  };
  for (const Case c : {Case{true, "9"}, Case{false, "0"}}) {
    SCOPED_TRACE(c.end_with_parent);
    qn::testing::TempDir dir;
    const fs::path out = dir.path() / "signal";
    ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {"-c",
              "import ctypes, sys, time\n"
              "s = ctypes.c_int()\n"
              "ctypes.CDLL(None).prctl(2, ctypes.byref(s))\n"  // PR_GET_PDEATHSIG
              "open(sys.argv[1] + '.part', 'w').write(str(s.value))\n"
              "import os; os.rename(sys.argv[1] + '.part', sys.argv[1])\n"
              "time.sleep(30)\n",
              out.string()};
    o.end_with_parent = c.end_with_parent;
    std::optional<Process> child;
    std::thread starter([&] { child.emplace(start(o)); });
    starter.join();
    ASSERT_TRUE(child.has_value());
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(out) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(out));
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.signal);
    // The starting thread has ended; the child lives on.
    auto status = child->wait_for(300ms);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value());
    EXPECT_TRUE(child->is_running());
  }
}

TEST(ProcessWait, TimesOutThenSucceedsAfterKill) {
  ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  Process p = start(o);
  const long pid = p.pid();
  EXPECT_FALSE(p.has_process_group());
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), ::getpgid(0));

  const auto before = std::chrono::steady_clock::now();
  auto first = p.wait_for(50ms);
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  EXPECT_GE(waited, 50ms);
  EXPECT_TRUE(p.is_running());

  ASSERT_TRUE(p.kill());
  auto second = p.wait_for(5000ms);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->signal, SIGKILL);
  EXPECT_FALSE(p.is_running());
  // Seen ended but not collected yet: the id is still ours until reap.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  auto status = p.reap();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(reaped(pid));
  // Killing a reaped child does nothing (its id may belong to someone else now).
  EXPECT_TRUE(p.kill());
}

TEST(ProcessWait, DestructorKillsAndReaps) {
  long running_pid = 0;
  long ended_pid = 0;
  {
    ProcessOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    Process running = start(o);
    running_pid = running.pid();
    Process ended = start(shell("exit 0"));
    ended_pid = ended.pid();
    ASSERT_TRUE(eventually([&] { return !ended.is_running(); }));
    // Moving keeps one owner.
    Process moved = std::move(running);
    EXPECT_FALSE(running.valid());
    EXPECT_EQ(moved.pid(), running_pid);
  }
  EXPECT_TRUE(reaped(running_pid));
  EXPECT_TRUE(reaped(ended_pid));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(running_pid)));
}

TEST(ProcessWait, TerminateKillsAndReaps) {
  ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.new_process_group = true;
  Process p = start(o);
  const long pid = p.pid();
  auto status = p.terminate();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(reaped(pid));
}

TEST(ProcessWait, AsyncWaitSeesTheExit) {
  asio::io_context io;
  Process quick = start(shell("sleep 0.05; exit 7"));
  auto status = run(io, qn::platform::async_wait(quick));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->code, 7);

  // A kill from elsewhere ends a pending wait.
  ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  Process slow = start(o);
  std::thread killer([&] {
    std::this_thread::sleep_for(30ms);
    (void)slow.kill();
  });
  auto killed = run(io, qn::platform::async_wait(slow));
  killer.join();
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
}

// --- the wait for a child's exec ----------------------------------------------

// A start between its fork and its exec, played by the test: a real child,
// and its report pipe, whose writing end the test holds as the child would
// until its exec (which closes it) or its report of a failed step.
struct PendingStart {
  Process child;
  qn::platform::Pipe report;  // the reading end, for the wait
  qn::platform::Pipe writer;  // the child's end, held by the test
};

PendingStart pending_start(const std::string& script) {
  auto pipe = qn::platform::make_pipe();
  if (!pipe) throw std::runtime_error("pipe: " + pipe.error().message);
  return PendingStart{start(shell(script)), std::move(pipe->read), std::move(pipe->write)};
}

// The wait for a child's exec, blocking and asynchronous: it ends on the
// exec, collects a child that reported a failure, and gives up on a child
// that says nothing within the limit (one that its account stopped between
// its switch of user and its exec): that child is killed and reaped.
TEST(ProcessStart, TheWaitForTheExecIsBoundedAndLeavesNoChildBehind) {
  enum class Word { none, exec, report };
  struct Case {
    const char* name;
    Word word;           // what the child "says" before the wait
    const char* script;  // the child itself
    std::string error;   // "" for a start that succeeds
    std::optional<ExitStatus> end;  // how the collected child ended; none: it runs on
  };
  const std::vector<Case> cases = {
      {"never reports", Word::none, "exec sleep 30", "the program did not start within 100ms",
       ExitStatus{-1, SIGKILL}},
      {"runs its program", Word::exec, "exec sleep 30", "", std::nullopt},
      {"reports a failed step", Word::report, "exit 127",
       "working directory /qn/missing: No such file or directory (os error 2)", ExitStatus{127, 0}},
  };
  for (const bool asynchronous : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (asynchronous ? " (asynchronous)" : ""));
      PendingStart p = pending_start(c.script);
      const long pid = p.child.pid();
      if (c.word == Word::report) {
        const qn::platform::detail::ChildReport report{qn::platform::detail::stage_cwd, ENOENT};
        ASSERT_EQ(::write(p.writer.native_handle(), &report, sizeof report), static_cast<ssize_t>(sizeof report));
      }
      if (c.word != Word::none) p.writer.close();
      asio::io_context io;
      const qn::Result<void> started =
          asynchronous ? run(io, qn::platform::detail::async_wait_for_exec(p.child, std::move(p.report), 100ms,
                                                                           "/qn/missing"))
                       : qn::platform::detail::wait_for_exec(p.child, std::move(p.report), 100ms, "/qn/missing");
      if (c.error.empty()) {
        EXPECT_TRUE(started) << started.error().message;
      } else {
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, c.error);
      }
      if (!c.end) {
        EXPECT_TRUE(p.child.is_running());
        continue;
      }
      // Collected by the wait: the id is no longer ours.
      EXPECT_TRUE(reaped(pid));
      auto end = p.child.reap();
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, *c.end);
    }
  }
}

// The asynchronous wait leaves the thread that serves the io_context free: on
// a one-thread io_context, a timer set for 1 ms fires while a start waits,
// and its handler is what ends the start (it closes the report pipe, as the
// child's exec would). A wait that held the thread would keep the timer from
// firing until the wait's limit had passed and failed it.
TEST(ProcessStart, TheAsynchronousWaitLeavesTheServingThreadFree) {
  asio::io_context io;  // served by this thread alone, in run()
  PendingStart p = pending_start("exec sleep 30");
  bool fired = false;
  asio::steady_timer timer(io, 1ms);
  timer.async_wait([&](const boost::system::error_code&) {
    fired = true;
    p.writer.close();
  });
  auto wait = [&]() -> asio::awaitable<std::pair<qn::Result<void>, bool>> {
    auto started = co_await qn::platform::detail::async_wait_for_exec(p.child, std::move(p.report), 5s, "");
    co_return std::make_pair(std::move(started), fired);
  };
  const auto [started, fired_before] = run(io, wait(), 20s);
  EXPECT_TRUE(started) << started.error().message;
  EXPECT_TRUE(fired_before);
  EXPECT_TRUE(p.child.is_running());
}

// A child in its own group forks a helper that holds stderr open. Killing the
// child (or dropping it) must take the helper too, or the reader never sees
// the end of the output.
TEST(ProcessGroup, KillReachesTheWholeGroupAndTheReaderSeesTheEnd) {
  // Orphaned helpers come to us, so the test collects them itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Restore {
    ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  for (const bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "kill");
    ProcessOptions o = shell("sleep 30 & echo $! >&2; exec sleep 30");
    o.stdin_mode = Stdio::null;
    o.stdout_mode = Stdio::null;
    o.stderr_mode = Stdio::pipe;
    o.new_process_group = true;
    auto process = std::make_unique<Process>(start(o));
    const long pid = process->pid();
    EXPECT_TRUE(process->has_process_group());
    EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), pid);

    asio::io_context io;
    LineReader reader(io.get_executor(), process->take_stderr());
    auto first = run(io, reader.next_line());
    ASSERT_TRUE(first.has_value());
    const long helper = std::stol(*first);
    EXPECT_EQ(::getpgid(static_cast<pid_t>(helper)), pid);

    if (by_destructor) {
      process.reset();
      EXPECT_TRUE(reaped(pid));
    } else {
      ASSERT_TRUE(process->kill());
    }
    EXPECT_EQ(run(io, reader.next_line()), std::nullopt);
    EXPECT_TRUE(reader.at_end());
    EXPECT_TRUE(eventually([&] { return dead(helper); }));
    int ws = 0;
    if (::waitpid(static_cast<pid_t>(helper), &ws, 0) == helper) {
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL);
    }
    if (process) {
      ASSERT_TRUE(process->reap());
      EXPECT_TRUE(reaped(pid));
    }
  }
}

TEST(ProcessGroup, KillAllChildrenEndsEveryLiveChildAndItsGroup) {
  // Orphaned helpers come to us, so the test collects them itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Restore {
    ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;

  // A group leader with a helper in its group, and a child without a group.
  ProcessOptions grouped = shell("sleep 30 & echo $! >&2; exec sleep 30");
  grouped.stdin_mode = Stdio::null;
  grouped.stdout_mode = Stdio::null;
  grouped.stderr_mode = Stdio::pipe;
  grouped.new_process_group = true;
  Process leader = start(grouped);
  ProcessOptions plain = shell("exec sleep 30");
  plain.stdin_mode = Stdio::null;
  Process single = start(plain);
  // One that has already ended and was reaped is no longer listed.
  Process ended = start(shell("exit 0"));
  ASSERT_TRUE(ended.reap());

  asio::io_context io;
  LineReader reader(io.get_executor(), leader.take_stderr());
  auto first = run(io, reader.next_line());
  ASSERT_TRUE(first.has_value());
  const long helper = std::stol(*first);

  EXPECT_EQ(kill_all_children(), 2u);
  EXPECT_TRUE(eventually([&] { return dead(leader.pid()) && dead(single.pid()) && dead(helper); }));
  int ws = 0;
  (void)::waitpid(static_cast<pid_t>(helper), &ws, 0);
  // The Process objects still own their children: reaping gives the kill.
  auto leader_end = leader.reap();
  auto single_end = single.reap();
  ASSERT_TRUE(leader_end && single_end);
  EXPECT_EQ(leader_end->signal, SIGKILL);
  EXPECT_EQ(single_end->signal, SIGKILL);
  EXPECT_EQ(kill_all_children(), 0u);
}

// In a process of its own: starts a child, refuses new ones, then tries to
// start one each way (in the agent's memory, forked to die with its parent,
// forked to change its user) that would make `mark`. 0 when every start was
// refused and the kill reached the earlier child; else which check failed.
int start_after_refusal(const fs::path& mark) {
  ProcessOptions before = shell("exec sleep 30");
  before.stdin_mode = Stdio::null;
  Process earlier = start(before);
  qn::platform::refuse_new_children();
  struct Case {
    bool end_with_parent;
    bool as_root_user;
  };
  int code = 0;
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    if (c.as_root_user && ::geteuid() != 0) continue;
    ProcessOptions o = shell("touch '" + mark.string() + "'");
    o.stdin_mode = Stdio::null;
    o.end_with_parent = c.end_with_parent;
    if (c.as_root_user) o.user = qn::platform::UserIdentity{0, 0, {}};
    auto refused = qn::platform::spawn(o);
    if (refused || refused.error().message.rfind("Operation canceled", 0) != 0) code = 2;
  }
  if (kill_all_children() != 1) code = 3;
  auto end = earlier.reap();
  if (!end || end->signal != SIGKILL) code = 4;
  return code;
}

// On the way out after a stop signal no child starts any more, whichever
// way it would be started, and the kill still reaches the children started
// before. In a process of its own: the refusal holds for the rest of the
// process.
TEST(ProcessGroup, NoChildStartsOnceChildrenAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qn::testing::TempDir dir;
  const fs::path mark = dir.path() / "started";
  EXPECT_EXIT(std::_Exit(start_after_refusal(mark)), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(mark));
}

TEST(ProcessUser, RunsAsAnotherAccountWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ProcessOptions o = shell("id -u; id -g; id -G");
  o.user = qn::platform::UserIdentity{65534, 65534, {}};
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  asio::io_context io;
  LineReader reader(io.get_executor(), p.take_stdout());
  EXPECT_THAT(run(io, read_all(reader)), ::testing::ElementsAre("65534", "65534", "65534"));
  EXPECT_TRUE(p.reap()->success());
}

// A child that switches user leads a session and so a process group of its
// own, new_process_group or not: a kill reaches the helpers it started,
// whether it was started by spawn() or async_spawn(). A start that fails
// after the switch leaves no child.
TEST(ProcessUser, AnotherAccountsChildLeadsItsGroupAndIsKilledWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  qn::testing::TestAccount account("qntprocgroup");
  ASSERT_TRUE(account.ok()) << account.error();
  // Orphaned helpers come to us, so the test collects them itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Restore {
    ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  int status = 0;
  const bool no_children_before = ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
  for (const bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "async_spawn" : "spawn");
    ProcessOptions o = shell("sleep 30 & echo $! >&2; exec sleep 30");
    o.user = qn::platform::UserIdentity{account.uid(), account.gid(), {account.gid()}};
    o.cwd = "/";
    o.stdout_mode = Stdio::null;
    o.stderr_mode = Stdio::pipe;
    asio::io_context io;
    auto started = asynchronous ? run(io, qn::platform::async_spawn(o)) : qn::platform::spawn(o);
    ASSERT_TRUE(started) << started.error().message;
    Process& process = *started;
    const auto pid = static_cast<pid_t>(process.pid());
    EXPECT_TRUE(process.has_process_group());
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getsid(pid), pid);

    LineReader reader(io.get_executor(), process.take_stderr());
    auto first = run(io, reader.next_line());
    ASSERT_TRUE(first.has_value());
    const auto helper = static_cast<pid_t>(std::stol(*first));
    EXPECT_EQ(::getpgid(helper), pid);
    ASSERT_TRUE(process.kill());
    auto end = process.reap();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, SIGKILL);
    // The helper came to this process with its parent's end; it was killed too.
    int ws = 0;
    ASSERT_EQ(::waitpid(helper, &ws, 0), helper);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL);

    o.program = "/nonexistent/qn-no-such-program";
    auto missing = asynchronous ? run(io, qn::platform::async_spawn(o)) : qn::platform::spawn(o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    if (no_children_before) {
      EXPECT_EQ(::waitpid(-1, &ws, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
    }
  }
}

// What a child sees of the login it was started from, one "name value" line
// each: its user id; whether it leads its session; its controlling terminal
// (tty_nr in /proc/self/stat, 0 for none; whether /dev/tty opens); which of
// its descriptors 0-2 are terminals and into which of them it could push
// input (TIOCSTI, what a hostile app does to a root shell); its session
// keyring, and whether a key of the starting login's keyring is found from
// it. Arguments: the keyctl system call's number and the key's description.
constexpr const char* kLoginProbe = R"(
import ctypes, fcntl, os, sys, termios
nr, description = int(sys.argv[1]), sys.argv[2].encode()
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
def keyctl(*args):
    return libc.syscall(ctypes.c_long(nr), *args)
stat = open('/proc/self/stat').read()
fields = stat[stat.rfind(')') + 2:].split()
print('uid', os.getuid())
print('leader', 'yes' if int(fields[3]) == os.getpid() else 'no')
print('tty_nr', fields[4])
try:
    os.close(os.open('/dev/tty', os.O_RDWR | os.O_NOCTTY))
    print('devtty open')
except OSError:
    print('devtty refused')
print('ttys', ','.join(str(fd) for fd in range(3) if os.isatty(fd)) or 'none')
pushed = []
for fd in range(3):
    try:
        fcntl.ioctl(fd, termios.TIOCSTI, b' ')
        pushed.append(str(fd))
    except OSError:
        pass
print('tiocsti', ','.join(pushed) or 'refused')
print('session_keyring', keyctl(ctypes.c_long(0), ctypes.c_long(-3), ctypes.c_long(0)))
found = keyctl(ctypes.c_long(10), ctypes.c_long(-3), ctypes.c_char_p(b'user'), ctypes.c_char_p(description),
               ctypes.c_long(0))
print('key', 'found' if found >= 0 else 'absent')
)";

// A root login that holds a terminal (on its standard input and error) and
// a session keyring with a key starts a child as another account, through
// spawn() with inherited streams and through the desktop worker's start: the
// child has no terminal and cannot reach the login's, leads a session of its
// own, and has a session keyring of its own that does not find the key.
TEST(ProcessUser, AnotherAccountsChildLeavesTheTerminalAndKeyringOfTheLogin) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  qn::testing::TestAccount account("qntprocsession");
  ASSERT_TRUE(account.ok()) << account.error();
  const std::string key = "qnt-process-session-" + std::to_string(::getpid());
  for (const std::string mode : {"spawn", "worker"}) {
    SCOPED_TRACE(mode);
    qn::testing::ChildOptions options;
    options.argv = {QN_TERMINAL_SESSION_HELPER, mode, account.name(), key, "/usr/bin/python3", "-c", kLoginProbe,
                    std::to_string(SYS_keyctl), key};
    options.own_group = false;  // the helper makes a session of its own
    qn::testing::RunLimits limits;
    limits.limit = 60s;
    const auto run = qn::testing::run_child(options, limits);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    std::map<std::string, std::string> seen;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space != std::string::npos) seen[line.substr(0, space)] = line.substr(space + 1);
    }
    // The login the child comes from has what it must not hand on.
    ASSERT_EQ(seen["terminal"], "yes") << run.out;
    ASSERT_FALSE(seen["keyring"].empty()) << run.out;
    const std::map<std::string, std::string> expected = {
        {"uid", std::to_string(account.uid())},
        {"leader", "yes"},
        {"tty_nr", "0"},
        {"devtty", "refused"},
        {"ttys", "none"},
        {"tiocsti", "refused"},
        {"key", "absent"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(seen[name], value) << name << "\n" << run.out;
    EXPECT_NE(seen["session_keyring"], seen["keyring"]) << run.out;
    EXPECT_GT(std::atol(seen["session_keyring"].c_str()), 0) << run.out;
  }
}

// --- pipes -------------------------------------------------------------------

TEST(LineReader, SplitsLinesDecodesLossilyAndKeepsTheLastLine) {
  // printf's octal escapes: \377\376 are invalid bytes, \342\202 a truncated
  // euro sign, \342\202\254 a whole one.
  ProcessOptions o = shell(
      "printf 'one\\r\\ntwo\\n\\n\\r\\nb\\377\\376c\\n\\342\\202\\n\\342\\202\\254 ok\\r\\nmid\\rdle\\nlast'");
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  asio::io_context io;
  LineReader reader(io.get_executor(), p.take_stdout());
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_THAT(run(io, read_all(reader)),
              ::testing::ElementsAre("one", "two", "", "", "b" + R + R + "c", R, "\xE2\x82\xAC ok", "mid\rdle",
                                     "last"));
  // The end stays the end.
  EXPECT_EQ(run(io, reader.next_line()), std::nullopt);
}

TEST(LineReader, CutsOverlongLinesWithoutBufferingThem) {
  // 3 MiB without a newline against the default 1 MiB limit, then a short line.
  ProcessOptions o = shell("head -c 3145728 /dev/zero | tr '\\000' x; echo; echo tail");
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  asio::io_context io;
  LineReader reader(io.get_executor(), p.take_stdout());
  const auto lines = run(io, read_all(reader));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(LineReader::kDefaultMaxLine, 'x'));
  EXPECT_EQ(lines[1], "tail");
}

TEST(LineReader, CutsAtACharacterBoundary) {
  // Limit 5: "abcd€" would be cut inside the euro sign, so "abcd" is returned.
  ProcessOptions o = shell("printf 'abcd\\342\\202\\254efgh\\nnext\\n12345\\r\\n'");
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  asio::io_context io;
  LineReader reader(io.get_executor(), p.take_stdout(), 5);
  EXPECT_THAT(run(io, read_all(reader)), ::testing::ElementsAre("abcd", "next", "12345"));
}

// The reader says which line it cut, so that a caller can refuse it rather
// than take the cut text for the whole line.
TEST(LineReader, SaysWhichLineItCut) {
  // Limit 5: a line of 6, then one of exactly 5 (its CR is no part of it),
  // then an endless one cut before its end arrives, then a last short line.
  ProcessOptions o = shell("printf 'abcdef\\n12345\\r\\n'; head -c 200000 /dev/zero | tr '\\000' y; printf '\\nend'");
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  asio::io_context io;
  LineReader reader(io.get_executor(), p.take_stdout(), 5);
  const std::vector<std::pair<std::string, bool>> want = {
      {"abcde", true}, {"12345", false}, {"yyyyy", true}, {"end", false}};
  for (const auto& [text, cut] : want) {
    EXPECT_EQ(run(io, reader.next_line()), text);
    EXPECT_EQ(reader.last_line_cut(), cut) << text;
  }
  EXPECT_EQ(run(io, reader.next_line()), std::nullopt);
}

// A cancelled read (a caller's time limit) neither ends the output nor loses
// what was read so far, and never throws; a cancelled wait leaves the child alone.
TEST(LineReader, CancelledReadsAndWaitsCanBeResumed) {
  ProcessOptions o = shell("printf 'part'; read x; echo ' whole'");
  o.stdin_mode = Stdio::pipe;
  o.stdout_mode = Stdio::pipe;
  Process p = start(o);
  asio::io_context io;
  qn::platform::Pipe out = p.take_stdout();
  pollfd readable{out.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);  // "part" waits in the pipe
  LineReader reader(io.get_executor(), std::move(out));
  PipeWriter writer(io.get_executor(), p.take_stdin());

  // Runs `task` and cancels it: at once (while the completion of its first
  // read is queued but not yet resumed) or after 50 ms (while it waits).
  auto cancelled = [&](auto task, bool at_once) {
    asio::cancellation_signal signal;
    std::optional<decltype(run(io, std::move(task)))> result;
    std::string thrown;
    asio::co_spawn(io, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto value) {
                     if (!e) {
                       result = std::move(value);
                       return;
                     }
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       thrown = x.what();
                     }
                   }));
    asio::steady_timer timer(io, at_once ? 0ms : 50ms);
    if (at_once) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    }
    io.restart();
    io.run_for(5000ms);
    EXPECT_EQ(thrown, "");
    if (!result) throw std::runtime_error("the cancelled task did not finish");
    return std::move(*result);
  };
  EXPECT_EQ(cancelled(reader.next_line(), true), std::nullopt);
  EXPECT_EQ(cancelled(reader.next_line(), false), std::nullopt);  // "part" is kept, not a line yet
  EXPECT_FALSE(reader.at_end());
  auto wait = cancelled(qn::platform::async_wait(p), false);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().message, "operation cancelled");
  EXPECT_TRUE(p.is_running());

  ASSERT_TRUE(run(io, writer.write_all("go\n")));
  EXPECT_EQ(run(io, reader.next_line()), "part whole");
  EXPECT_EQ(run(io, reader.next_line()), std::nullopt);
  EXPECT_TRUE(p.reap()->success());
}

TEST(LineReader, EmptyPipeIsAtTheEnd) {
  asio::io_context io;
  LineReader reader(io.get_executor(), qn::platform::Pipe());
  EXPECT_EQ(run(io, reader.next_line()), std::nullopt);
}

TEST(PipeWriter, WritesToTheChildAndReportsAClosedReader) {
  qn::platform::ignore_sigpipe();
  asio::io_context io;
  ProcessOptions o;
  o.program = "/bin/cat";
  o.stdin_mode = Stdio::pipe;
  o.stdout_mode = Stdio::pipe;
  Process cat = start(o);
  PipeWriter writer(io.get_executor(), cat.take_stdin());
  LineReader reader(io.get_executor(), cat.take_stdout());
  const std::string big(200000, 'y');  // more than a pipe holds
  // Read while writing, or cat blocks on a full stdout.
  std::vector<std::string> lines;
  asio::co_spawn(io, read_all(reader), [&](std::exception_ptr, std::vector<std::string> got) { lines = got; });
  auto written = run(io, [&]() -> asio::awaitable<qn::Result<void>> {
    auto r = co_await writer.write_all("one\ntwo\r\n" + big + "\n");
    writer.close();
    co_return r;
  }());
  ASSERT_TRUE(written) << written.error().message;
  io.restart();
  io.run_for(5000ms);  // the reader finishes once cat has ended
  EXPECT_THAT(lines, ::testing::ElementsAre("one", "two", big));
  auto status = run(io, qn::platform::async_wait(cat));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());

  // Writing to a child that is gone fails with EPIPE instead of killing us.
  ProcessOptions gone;
  gone.program = "/bin/true";
  gone.stdin_mode = Stdio::pipe;
  Process done = start(gone);
  PipeWriter late(io.get_executor(), done.take_stdin());
  ASSERT_TRUE(done.wait_for(5000ms)->has_value());
  auto failed = run(io, late.write_all("anyone there?\n"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Broken pipe (os error 32)");
  late.close();
  auto closed = run(io, late.write_all("x"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Bad file descriptor (os error 9)");
}

// --- finding programs --------------------------------------------------------------

TEST(FindProgram, SearchesPathForExecutableFiles) {
  ScratchDir a;
  ScratchDir b;
  const auto exec = fs::perms::owner_all;
  const auto plain = fs::perms::owner_read | fs::perms::owner_write;
  write_file(a.path() / "tool", "", plain);      // not executable: skipped
  write_file(b.path() / "tool", "", exec);
  write_file(a.path() / "first", "", exec);
  write_file(b.path() / "first", "", exec);
  fs::create_directory(a.path() / "dir");         // a directory: skipped
  const std::string path_list = ":" + a.path().string() + "::" + b.path().string() + "/";

  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"tool", (b.path() / "tool").string()},
      {"first", (a.path() / "first").string()},
      {"dir", std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
      {(b.path() / "tool").string(), (b.path() / "tool").string()},  // a path is checked as it is
      {(a.path() / "tool").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qn::platform::find_program_in(c.name, path_list), c.expected) << c.name;
  }
  EXPECT_EQ(qn::platform::find_program_in("sh", "/bin"), "/bin/sh");
  EXPECT_TRUE(qn::platform::find_program("sh").has_value());
}

TEST(OsError, HasTheSystemTextAndNumber) {
  EXPECT_EQ(qn::platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(qn::platform::os_error_text(ENOSYS), "Function not implemented (os error 38)");
}

}  // namespace
