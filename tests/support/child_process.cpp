#include "support/child_process.hpp"

#include "support/proc.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace qn::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  for (;;) {
    const auto colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty() && ::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // A read that fails after the open (a file of /proc whose process has
    // just ended): as for a file that cannot be opened, nothing.
    return {};
  }
}

ChildProcess::ChildProcess(ChildOptions options) : options_(std::move(options)) {
  out_path_ = options_.output_file.empty() ? io_.path() / "out" : options_.output_file;
  err_path_ = options_.merge_error ? out_path_ : io_.path() / "err";

  // Everything the child needs is made before the fork: after it, the child
  // only calls what is safe in a forked copy of a threaded process.
  std::vector<std::string> argv_text = options_.argv;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options_.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char** const env = options_.env ? envp.data() : environ;
  const std::string out = out_path_.string();
  const std::string err = err_path_.string();

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (options_.input_pipe) {
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0) << "pipe: " << errno;
  }
  if (options_.output_pipe) {
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0) << "pipe: " << errno;
  }
  const bool merge = options_.merge_error;
  const bool own_group = options_.own_group;
  const std::string overlay =
      options_.etc_layer.empty() ? std::string() : "lowerdir=" + options_.etc_layer.string() + ":/etc";
  std::vector<std::string> bind_from;
  std::vector<std::string> bind_onto;
  for (const auto& bind : options_.binds) {
    bind_from.push_back(bind.from.string());
    bind_onto.push_back(bind.onto.string());
  }
  const bool own_namespace = !overlay.empty() || !bind_onto.empty();

  pid_ = ::fork();
  if (pid_ == 0) {
    if (own_group) ::setpgid(0, 0);
    const int in = options_.input_pipe ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    const int o = out_pipe[1] >= 0 ? out_pipe[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int e = merge ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Only the three streams go to the program: nothing of the test (the
    // listening socket of a server it runs, its connections) may live on in
    // the child after the test closed it.
    (void)::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (own_namespace) {
      // Mounts made here stay in this namespace: "/" is made private first,
      // so nothing propagates back to the computer's.
      auto fail = [](const char* what) {
        const char* name = ::strerrorname_np(errno);  // a static text: safe after the fork
        const char* why = name != nullptr ? name : "error";
        for (const char* part : {"child process: ", what, ": ", why, "\n"}) (void)!::write(2, part, ::strlen(part));
        ::_exit(126);
      };
      if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
      if (!overlay.empty() && ::mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) {
        fail("an overlay on /etc");
      }
      for (std::size_t i = 0; i < bind_onto.size(); ++i) {
        // The folders on the way too, one by one (in place, in the child's copy).
        std::string& onto = bind_onto[i];
        for (std::size_t at = 1; at < onto.size(); ++at) {
          if (onto[at] != '/') continue;
          onto[at] = '\0';
          if (::mkdir(onto.c_str(), 0755) != 0 && errno != EEXIST) fail("making a folder to lay one over");
          onto[at] = '/';
        }
        if (::mkdir(onto.c_str(), 0755) != 0 && errno != EEXIST) fail("making a folder to lay one over");
        if (::mount(bind_from[i].c_str(), bind_onto[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
          fail("laying a folder over another");
        }
      }
    }
    ::execve(argv[0], argv.data(), env);
    ::_exit(127);
  }
  EXPECT_GT(pid_, 0) << "fork: " << errno;
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
}

#ifdef QN_SANITIZED
namespace {

// What a sanitizer prints last in each of its reports.
bool holds_sanitizer_report(std::string_view text) {
  for (auto at = text.find("SUMMARY: "); at != std::string_view::npos; at = text.find("SUMMARY: ", at + 1)) {
    const auto end = text.find_first_of(": \n", at + 9);
    if (end != std::string_view::npos && text.substr(at + 9, end - at - 9).ends_with("Sanitizer")) return true;
  }
  return false;
}

}  // namespace
#endif

ChildProcess::~ChildProcess() {
  close_input();
  if (from_child_ >= 0) ::close(from_child_);
  kill();
#ifdef QN_SANITIZED
  // In a sanitizer build a report from the child (or from a process it
  // started that writes to its streams, such as the desktop worker) fails the
  // test, even one that passes otherwise; the report is shown.
  const std::string program = options_.argv.empty() ? std::string() : options_.argv[0];
  for (const std::string& text : {out(), options_.merge_error ? std::string() : err(), sanitizer_lines_}) {
    if (holds_sanitizer_report(text)) ADD_FAILURE() << program << " reported under the sanitizer:\n" << text;
  }
#endif
}

std::vector<pid_t> ChildProcess::group_members() const {
  std::vector<pid_t> found;
  if (pid_ <= 0 || !options_.own_group) return found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t p = static_cast<pid_t>(std::stol(name));
    if (p == pid_) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    const std::string stat = read_proc_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    int pgrp = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pid_) {
      found.push_back(p);
    }
  }
  return found;
}

bool ChildProcess::reap_if_ended() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  siginfo_t info{};
  // Seen ended but not collected yet: while the child is a zombie its group
  // id cannot be taken by another process, so the group can be looked at and
  // killed safely.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_) {
    return false;
  }
  group_left_ = group_members();
  if (options_.own_group && !group_left_.empty()) ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = status;
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!reap_if_ended()) {
    if (pid_ <= 0 || Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

int ChildProcess::kill() {
  if (pid_ <= 0) return -1;
  if (!status_) {
    ::kill(options_.own_group ? -pid_ : pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }
  return *status_;
}

bool ChildProcess::send(const std::string& bytes) {
  if (to_child_ < 0) return false;
  // A child that has stopped reading must not end the test with SIGPIPE:
  // the signal is held back for this write and taken if it came.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  std::size_t done = 0;
  bool broken = false;
  while (done < bytes.size()) {
    const ssize_t n = ::write(to_child_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (broken) {
    const timespec none{};
    ::sigtimedwait(&pipe_set, nullptr, &none);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return done == bytes.size();
}

void ChildProcess::close_input() {
  if (to_child_ >= 0) ::close(to_child_);
  to_child_ = -1;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
#ifdef QN_SANITIZED
      // Lines the test reads are not kept by out(); a sanitizer's are.
      // A report may come through a log line of the child's, with its prefix.
      const bool report_line = line.find("==WARNING: ") != std::string::npos ||
                               line.find("==ERROR: ") != std::string::npos ||
                               line.find("runtime error:") != std::string::npos;
      if (!sanitizer_lines_.empty() || report_line) {
        sanitizer_lines_ += line + "\n";
      }
#endif
      return line;
    }
    if (from_child_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_child_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the output ended
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::out() const { return options_.output_pipe ? std::string() : read_text_file(out_path_); }

std::string ChildProcess::err() const { return read_text_file(err_path_); }

int ChildProcess::exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

ChildOutcome run_child(ChildOptions options, const RunLimits& limits) {
  ChildProcess child(std::move(options));
  const auto until = Clock::now() + limits.limit;
  bool stopped = limits.stop_when.empty();
  while (!child.wait(std::chrono::milliseconds(10))) {
    if (!stopped && child.out().find(limits.stop_when) != std::string::npos) {
      child.signal(SIGTERM);
      stopped = true;
    }
    if (Clock::now() > until) {
      child.kill();
      ADD_FAILURE() << "the program did not end within the limit";
      break;
    }
  }
  if (limits.expect_group_gone) {
    EXPECT_TRUE(child.group_left().empty()) << "a process of the run is still alive";
  }
  ChildOutcome r;
  if (child.status()) r.code = ChildProcess::exit_code(*child.status());
  r.out = child.out();
  r.err = child.err();
  return r;
}

ChildOutcome run_program_clean(const fs::path& program, const AgentRun& run) {
  TempDir home("qn-home");
  ChildOptions options;
  options.argv.push_back(program.string());
  options.argv.insert(options.argv.end(), run.args.begin(), run.args.end());
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  if (run.home) env.push_back("HOME=" + home.path().string());
  for (const auto& [k, v] : run.env) env.push_back(k + "=" + v);
  options.env = std::move(env);
  options.etc_layer = run.etc_layer;
  return run_child(std::move(options), run.limits);
}

}  // namespace qn::testing
