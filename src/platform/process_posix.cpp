// Child processes on POSIX (Linux): fork + execve with the descriptor and
// signal hygiene described in process.hpp, and the Asio-based waiting,
// reading and writing of process_io.hpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <grp.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/async/timeout.hpp"
#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/process_io.hpp"
#include "platform/process_start.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace qn::platform {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Pipe

void Pipe::close() noexcept {
  if (handle_ >= 0) {
    ::close(handle_);  // never retried: the descriptor is gone even on EINTR
    handle_ = -1;
  }
}

namespace detail {

// What a Process shares with its waiters. `mutex` guards status and reaped;
// a signal is only sent while the child is not reaped, so its id is still ours.
struct ProcessState {
  pid_t pid = -1;
  bool group = false;
  UniqueFd pidfd;  // none when the system offers none
  std::mutex mutex;
  std::optional<ExitStatus> status;
  bool reaped = false;
};

struct ProcessAccess {
  static std::shared_ptr<ProcessState> state(const Process& p) { return p.state_; }
  static Process make(std::shared_ptr<ProcessState> state, Pipe in, Pipe out, Pipe err) {
    Process p;
    p.state_ = std::move(state);
    p.stdin_ = std::move(in);
    p.stdout_ = std::move(out);
    p.stderr_ = std::move(err);
    return p;
  }
};

}  // namespace detail

namespace {

using detail::ProcessState;

// Every child started by spawn() and not reaped yet, with whether it leads
// its own group, so that kill_all_children() can end them on the agent's way
// out. An entry leaves before its child is collected, so a signal sent under
// the lock always reaches our own child (or its zombie), never a reused id.
struct LiveChildren {
  std::mutex mu;
  std::map<pid_t, bool> children;
  // Set by refuse_new_children: the process is ending, and no child is
  // started after that which kill_all_children would miss.
  bool closed = false;
};

LiveChildren& live_children() {
  static auto* live = new LiveChildren;  // never destroyed: used up to the process's end
  return *live;
}

void forget_child(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mu);
  live.children.erase(pid);
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

ExitStatus status_from_wait(int ws) {
  ExitStatus s;
  if (WIFEXITED(ws)) {
    s.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    s.signal = WTERMSIG(ws);
  }
  return s;
}

// Looks whether the child has ended without collecting it (WNOWAIT), so that
// its id stays reserved for our signals until reap.
Result<std::optional<ExitStatus>> poll_exit(ProcessState& st) {
  std::lock_guard lock(st.mutex);
  if (st.status) return st.status;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::optional<ExitStatus>();
      st.status = status_from_siginfo(info);
      return st.status;
    }
    if (errno != EINTR) return os_error(errno);
  }
}

Result<void> kill_child(ProcessState& st) {
  std::lock_guard lock(st.mutex);
  if (st.reaped) return {};
  // A child that makes its own session has no group yet until its setsid:
  // then the child alone is reached.
  if (st.group && ::kill(-st.pid, SIGKILL) == 0) return {};
  if (::kill(st.pid, SIGKILL) != 0 && errno != ESRCH) return os_error(errno);
  return {};
}

Result<ExitStatus> reap_child(ProcessState& st) {
  {
    std::lock_guard lock(st.mutex);
    if (st.reaped) return *st.status;
  }
  // Wait for the end without collecting, outside the lock so kill() stays usable.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOWAIT) == 0) {
      std::lock_guard lock(st.mutex);
      if (!st.status) st.status = status_from_siginfo(info);
      break;
    }
    if (errno == EINTR) continue;
    const int err = errno;
    std::lock_guard lock(st.mutex);
    if (st.reaped) return *st.status;  // another thread collected it meanwhile
    if (err == ECHILD && st.status) {
      st.reaped = true;  // collected behind our back after we saw it end
      forget_child(st.pid);
      return *st.status;
    }
    return os_error(err);
  }
  std::lock_guard lock(st.mutex);
  if (st.reaped) return *st.status;
  // The ended leader still holds its id, so the group id is still ours: the
  // helpers it left behind go now, before the id is given back.
  if (st.group) ::kill(-st.pid, SIGKILL);
  forget_child(st.pid);
  int ws = 0;
  pid_t rc;
  do {
    rc = ::waitpid(st.pid, &ws, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != ECHILD) return os_error(errno);
  if (rc > 0 && !st.status) st.status = status_from_wait(ws);
  st.reaped = true;  // on ECHILD someone else collected it; we know how it ended
  return *st.status;
}

using detail::ChildReport;
using detail::ChildStage;
using detail::stage_cwd;
using detail::stage_exec;
using detail::stage_group;
using detail::stage_keyring;
using detail::stage_parent;
using detail::stage_stdio;
using detail::stage_user;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<Pipe> open_null(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return os_error(errno).context("/dev/null");
  return Pipe(fd);
}

// In the child, after fork: only async-signal-safe calls from here on.
[[noreturn]] void child_fail(int report_fd, int stage) {
  const ChildReport report{stage, errno};
  [[maybe_unused]] ssize_t n = ::write(report_fd, &report, sizeof report);
  ::_exit(127);
}

// A descriptor below `floor` moved to `floor` or above (close-on-exec), so
// that placing the child's descriptors cannot clobber it.
int move_above(int fd, int floor) {
  if (fd < 0 || fd >= floor) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
}

// The child's descriptors after its standard streams are 3 up to `floor - 1`:
// those not passed are closed, and every descriptor from `floor` up is
// marked close-on-exec (or closed, keeping `keep`, which is already
// close-on-exec). These are the parent's descriptors, owned there: the child
// closes its copies with plain close, which is async-signal-safe and needs
// no owner of its own between fork and exec.
void close_inherited(int floor, int keep, int max_fd, const PassedHandle* pass, std::size_t pass_count) {
  for (int fd = 3; fd < floor; ++fd) {
    bool passed = false;
    for (std::size_t i = 0; i < pass_count; ++i) passed = passed || pass[i].number == fd;
    if (!passed) ::close(fd);
  }
  const auto first = static_cast<unsigned>(floor);
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
  bool ok = true;
  if (keep > floor) ok = ::syscall(SYS_close_range, first, static_cast<unsigned>(keep - 1), 0U) == 0;
  if (ok && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) return;
#endif
  for (int fd = floor; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// A child that switched user gets a session keyring of its own, which
// belongs to its account: the one it inherited is the agent's (root's login
// keyring), which it would hold as a possessor and so could read. Where the
// system offers no keyrings at all (none built in, or a filter that refuses
// every keyring call), there is none of the agent's to keep either.
void join_own_keyring(int report_fd) {
  if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0) return;
  const int error = errno;
  if (::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0) < 0 && errno == error) return;
  errno = error;
  child_fail(report_fd, stage_keyring);
}

// `pass` is the child's own copy (written here); `floor` is above every
// number in it and at least 3. A child that switches user (`user` set) first
// leaves the agent's session: setsid makes it the leader of a new session
// and process group, without a controlling terminal, so that once it is the
// account's nothing of the agent's terminal is in its reach.
[[noreturn]] void run_child(int report_fd, const int (&stdio)[3], PassedHandle* pass,
                            std::size_t pass_count, int floor, bool new_group,
                            const std::vector<gid_t>* groups, const UserIdentity* user,
                            const char* cwd, int max_fd, const char* path, char* const* argv,
                            char* const* envp, int death_signal, pid_t parent) {
  if (user != nullptr) {
    if (::setsid() < 0) child_fail(report_fd, stage_group);
  } else if (new_group && ::setpgid(0, 0) != 0) {
    child_fail(report_fd, stage_group);
  }

  // Move every source out of the places the child's descriptors take first,
  // so that placing one cannot clobber another.
  report_fd = move_above(report_fd, floor);
  if (report_fd < 0) ::_exit(127);
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = move_above(stdio[i], floor);
    if (stdio[i] >= 0 && src[i] < 0) child_fail(report_fd, stage_stdio);
  }
  for (std::size_t i = 0; i < pass_count; ++i) {
    const int moved = move_above(pass[i].handle, floor);
    if (moved < 0) child_fail(report_fd, stage_stdio);
    pass[i].handle = moved;
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    while (::dup2(src[i], i) < 0) {
      if (errno != EINTR) child_fail(report_fd, stage_stdio);
    }
  }
  // Every source now lies at `floor` or above, never at its own place, so
  // dup2 always makes a new descriptor that stays open across exec.
  for (std::size_t i = 0; i < pass_count; ++i) {
    while (::dup2(pass[i].handle, pass[i].number) < 0) {
      if (errno != EINTR) child_fail(report_fd, stage_stdio);
    }
  }

  if (user != nullptr) {
    if (::setgroups(groups->size(), groups->data()) != 0) child_fail(report_fd, stage_user);
    if (::setgid(static_cast<gid_t>(user->gid)) != 0) child_fail(report_fd, stage_user);
    if (::setuid(static_cast<uid_t>(user->uid)) != 0) child_fail(report_fd, stage_user);
    join_own_keyring(report_fd);
  }
  if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(report_fd, stage_cwd);
  // After the switch of user, which would clear it. An agent gone before
  // this point sent no signal: the child ends itself.
  if (death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(death_signal)) != 0) child_fail(report_fd, stage_parent);
    if (::getppid() != parent) {
      errno = ESRCH;
      child_fail(report_fd, stage_parent);
    }
  }

  close_inherited(floor, report_fd, max_fd, pass, pass_count);

  // Handlers of the agent make no sense in the child; SIGPIPE goes back to its
  // default (the agent ignores it); every other ignored signal stays ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    const bool caught = (old.sa_flags & SA_SIGINFO) != 0 ||
                        (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (caught || (sig == SIGPIPE && old.sa_handler == SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // The soft limit of descriptors the agent had before it raised its own.
  if (const std::uint64_t soft = detail::children_descriptor_limit(); soft != 0) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && soft < limit.rlim_cur) {
      limit.rlim_cur = static_cast<rlim_t>(soft);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  ::execve(path, argv, envp);
  child_fail(report_fd, stage_exec);
}

// A child started in the agent's memory (see start_in_place) runs
// run_child with these.
struct ChildStart {
  int report_fd;
  const int (*stdio)[3];
  PassedHandle* pass;
  std::size_t pass_count;
  int floor;
  bool new_group;
  const std::vector<gid_t>* groups;
  const UserIdentity* user;
  const char* cwd;
  int max_fd;
  const char* path;
  char* const* argv;
  char* const* envp;
  int death_signal;
  pid_t parent;
};

int child_entry(void* arg) {
  const ChildStart& a = *static_cast<const ChildStart*>(arg);
  run_child(a.report_fd, *a.stdio, a.pass, a.pass_count, a.floor, a.new_group, a.groups, a.user, a.cwd, a.max_fd,
            a.path, a.argv, a.envp, a.death_signal, a.parent);
}

// Whether a child may start in the agent's memory. A sanitizer's run-time
// keeps its own state beside every stack, which a child in the same memory
// would change under the agent: there the child is forked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kStartInPlace = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kStartInPlace = false;
#else
constexpr bool kStartInPlace = true;
#endif
#else
constexpr bool kStartInPlace = true;
#endif

// Starts the child without copying the agent's memory, as vfork does: it runs
// on a stack of its own while the calling thread waits for its exec or its
// end. Until then it makes system calls only, on its own copy of the
// descriptor table and of the signal actions, and changes nothing the agent
// reads afterwards (its copy of the passed descriptors aside). A copy of the
// memory would cost the agent's page tables and the child's first writes,
// about ten milliseconds here. A switch of user is not made this way: the C
// library's calls for it act on every thread of the process they believe
// they are in. -1 with errno when the child could not be started.
pid_t start_in_place(ChildStart& start) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int error = errno;
  ::munmap(stack, kStack);
  errno = error;
  return pid;
}

qn::Error child_error(const ChildReport& report, const std::string& cwd) {
  const qn::Error os = os_error(report.error);
  switch (report.stage) {
    case stage_group: return os.context("process group");
    case stage_stdio: return os.context("standard streams");
    case stage_user: return os.context("switching user");
    case stage_keyring: return os.context("session keyring");
    case stage_cwd: return os.context(fmt::format("working directory {}", cwd));
    case stage_parent: return os.context("parent-death signal");
    default: return os;
  }
}

int descriptor_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > INT_MAX) {
    return 65536;
  }
  return static_cast<int>(rl.rlim_cur);
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0U);  // pidfds are always close-on-exec
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
#else
  (void)pid;
  return UniqueFd();
#endif
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Process

Process::Process() noexcept = default;
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (state_) {
      (void)kill_child(*state_);
      (void)reap_child(*state_);
    }
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Process::~Process() {
  if (state_) {
    (void)kill_child(*state_);
    (void)reap_child(*state_);
  }
}

std::int64_t Process::pid() const noexcept { return state_ ? state_->pid : -1; }

bool Process::has_process_group() const noexcept { return state_ && state_->group; }

Result<void> Process::kill() {
  if (!state_) return qn::Error("no process");
  return kill_child(*state_);
}

Result<ExitStatus> Process::terminate() {
  if (!state_) return qn::Error("no process");
  if (auto r = kill_child(*state_); !r) return r.error();
  return reap_child(*state_);
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (!state_) return qn::Error("no process");
  return poll_exit(*state_);
}

bool Process::is_running() {
  auto r = try_wait();
  return r && !r->has_value();
}

Result<std::optional<ExitStatus>> Process::wait_for(std::chrono::milliseconds limit) {
  if (!state_) return qn::Error("no process");
  // The kernel's poll waits in real time: the deadline is the system's.
  Clock& clock = *system_clock();
  const auto deadline = clock.now() + limit;
  for (;;) {
    auto r = poll_exit(*state_);
    if (!r || r->has_value()) return r;
    const auto now = clock.now();
    if (now >= deadline) return r;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (state_->pidfd) {
      pollfd p{state_->pidfd.get(), POLLIN, 0};
      const int ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) return os_error(errno);
    } else {
      clock.sleep(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(10)));
    }
  }
}

Result<ExitStatus> Process::reap() {
  if (!state_) return qn::Error("no process");
  return reap_child(*state_);
}

// ---------------------------------------------------------------------------
// The fork thread: children that must end with the agent are forked here.
// The kernel sends the parent-death signal when the thread that forked the
// child ends, not the process; this thread is made once and never ends, so
// the signal comes only with the agent's own end. Every signal is blocked on
// it: no handler of the agent runs on it.

class ForkThread {
 public:
  static ForkThread& get() {
    static auto* thread = new ForkThread;  // never destroyed: serves up to the process's end
    return *thread;
  }

  // Runs `job` on the fork thread and returns once it has run.
  void run(const std::function<void()>& job) {
    std::lock_guard<std::mutex> one_at_a_time(callers_);
    std::unique_lock<std::mutex> lock(mu_);
    job_ = &job;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    job_ = nullptr;
  }

 private:
  ForkThread() {
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);  // the new thread starts with every signal blocked
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return job_ != nullptr && !done_; });
      (*job_)();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex callers_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = true;
};

// ---------------------------------------------------------------------------
// spawn

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno).context("pipe");
  return PipePair{Pipe(fds[0]), Pipe(fds[1])};
}

namespace {

constexpr std::string_view kNulInArgument = "a program path or argument contains a NUL byte";

// The child's argument texts, the program's name first.
Result<std::vector<std::string>> argument_texts(const ProcessOptions& options) {
  if (has_nul(options.program) || (options.arg0 && has_nul(*options.arg0)) || has_nul(options.cwd)) {
    return qn::Error(std::string(kNulInArgument));
  }
  std::vector<std::string> texts;
  texts.reserve(options.args.size() + 1);
  texts.push_back(options.arg0 ? *options.arg0 : options.program);
  for (const auto& a : options.args) {
    if (has_nul(a)) return qn::Error(std::string(kNulInArgument));
    texts.push_back(a);
  }
  return texts;
}

// The child's environment ("NAME=value"), never with the agent's secrets in
// it: the options' variables, else the agent's own.
Result<std::vector<std::string>> environment_texts(const ProcessOptions& options) {
  std::vector<std::string> texts;
  if (options.env) {
    texts.reserve(options.env->size());
    for (const auto& [name, value] : *options.env) {
      if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
        return qn::Error(fmt::format("invalid environment variable name \"{}\"", utf8::lossy(name)));
      }
      if (is_secret_variable(name)) continue;
      texts.push_back(name + "=" + value);
    }
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (is_secret_variable(entry.substr(0, entry.find('=')))) continue;
      texts.emplace_back(entry);
    }
  }
  return texts;
}

// The null-terminated list of pointers execve reads; `texts` must stay where
// it is until the child has started.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<gid_t> supplementary_groups(const ProcessOptions& options) {
  std::vector<gid_t> groups;
  if (options.user) {
    for (auto g : options.user->groups) groups.push_back(static_cast<gid_t>(g));
  }
  return groups;
}

// The child's ends of its standard streams (closed here once it has started)
// and the parent's ends. A child that switches user never gets the agent's
// own streams (its terminal).
struct StandardStreams {
  Pipe child_end[3];
  Pipe parent_end[3];
};

Result<StandardStreams> open_standard_streams(const ProcessOptions& options) {
  StandardStreams streams;
  Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (options.user && modes[i] == Stdio::inherit) modes[i] = Stdio::null;
    if (modes[i] == Stdio::null) {
      auto null = open_null(i == 0 ? O_RDONLY : O_WRONLY);
      if (!null) return null.error();
      streams.child_end[i] = std::move(*null);
    } else if (modes[i] == Stdio::pipe) {
      auto pair = make_pipe();
      if (!pair) return pair.error();
      if (i == 0) {
        streams.child_end[i] = std::move(pair->read);
        streams.parent_end[i] = std::move(pair->write);
      } else {
        streams.child_end[i] = std::move(pair->write);
        streams.parent_end[i] = std::move(pair->read);
      }
    }
  }
  return streams;
}

// Checks the descriptors to pass and returns the lowest number above all of
// them, at least 3: the child's sources are moved there before placing.
Result<int> passed_floor(const std::vector<PassedHandle>& pass, int max_fd) {
  int floor = 3;
  for (std::size_t i = 0; i < pass.size(); ++i) {
    const auto& p = pass[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i; ++j) repeated = repeated || pass[j].number == p.number;
    if (p.handle < 0 || p.number < 3 || p.number >= max_fd - 1 || repeated) {
      return qn::Error(fmt::format("invalid descriptor to pass at {}", p.number));
    }
    floor = std::max(floor, p.number + 1);
  }
  return floor;
}

// The child's id, or -1 with the error that stopped its start.
struct StartedChild {
  pid_t pid = -1;
  int error = 0;
};

// Starts the child (in the agent's memory where it may, else forked) with
// every signal blocked: no handler of the agent may run in the child between
// its start and its exec. A child that switches user makes its own session,
// and with it its group.
StartedChild start_child(ChildStart& start) {
  const bool own_session = start.user != nullptr;
  const bool group = start.new_group || own_session;
  // Held from before the start until the child is listed: refuse_new_children
  // comes before (and no child is started) or after (and the child is listed
  // for kill_all_children).
  auto& live = live_children();
  std::lock_guard lock(live.mu);
  StartedChild started;
  if (live.closed) {
    started.error = ECANCELED;
    return started;
  }
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  if (kStartInPlace && start.user == nullptr) {
    started.pid = start_in_place(start);
  } else {
    started.pid = ::fork();
    if (started.pid == 0) child_entry(&start);
  }
  started.error = errno;
  if (started.pid > 0) {
    // Listed before any signal can reach this thread again; the group is made
    // from this side too, so a kill of the group cannot miss it. A child
    // that makes its own session is left to its setsid, which fails in a
    // group leader; until then a kill reaches the child alone.
    if (start.new_group && !own_session) (void)::setpgid(started.pid, started.pid);
    live.children[started.pid] = group;
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

}  // namespace

namespace detail {

Result<ForkedChild> fork_child(const ProcessOptions& options) {
  // Everything the child needs is prepared here: after fork it may not allocate.
  auto args = argument_texts(options);
  if (!args) return args.error();
  auto env = environment_texts(options);
  if (!env) return env.error();
  std::vector<char*> argv = pointers_to(*args);
  std::vector<char*> envp = pointers_to(*env);
  std::vector<gid_t> groups = supplementary_groups(options);
  auto streams = open_standard_streams(options);
  if (!streams) return streams.error();
  auto report = make_pipe();
  if (!report) return report.error();

  const int stdio[3] = {streams->child_end[0].native_handle(), streams->child_end[1].native_handle(),
                        streams->child_end[2].native_handle()};
  const int max_fd = descriptor_limit();
  // The passed descriptors: checked here, copied for the child to rewrite.
  std::vector<PassedHandle> pass = options.pass;
  auto floor = passed_floor(pass, max_fd);
  if (!floor) return floor.error();
  const UserIdentity* user = options.user ? &*options.user : nullptr;
  const int death_signal = options.end_with_parent ? SIGKILL : 0;
  ChildStart child{report->write.native_handle(),
                   &stdio,
                   pass.data(),
                   pass.size(),
                   *floor,
                   options.new_process_group,
                   &groups,
                   user,
                   options.cwd.empty() ? nullptr : options.cwd.c_str(),
                   max_fd,
                   options.program.c_str(),
                   argv.data(),
                   envp.data(),
                   death_signal,
                   ::getpid()};

  StartedChild started;
  const std::function<void()> start = [&] { started = start_child(child); };
  if (death_signal != 0) {
    try {
      ForkThread::get().run(start);
    } catch (const std::system_error& e) {
      return qn::Error(fmt::format("cannot start the fork thread: {}", e.what()));
    }
  } else {
    start();
  }
  if (started.pid < 0) return os_error(started.error);

  for (auto& p : streams->child_end) p.close();
  report->write.close();

  auto state = std::make_shared<ProcessState>();
  state->pid = started.pid;
  state->group = options.new_process_group || user != nullptr;
  state->pidfd = open_pidfd(started.pid);
  return ForkedChild{ProcessAccess::make(std::move(state), std::move(streams->parent_end[0]),
                                         std::move(streams->parent_end[1]), std::move(streams->parent_end[2])),
                     std::move(report->read)};
}

namespace {

std::string start_timeout(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("the program did not start within {}s", limit.count() / 1000);
  return fmt::format("the program did not start within {}ms", limit.count());
}

}  // namespace

Result<void> wait_for_exec(Process& child, Pipe report, std::chrono::milliseconds limit, const std::string& cwd) {
  if (!child.valid()) return qn::Error("no process");
  // The kernel's poll waits in real time: the deadline is the system's.
  Clock& clock = *system_clock();
  const auto deadline = clock.now() + limit;
  ChildReport child_report{};
  std::size_t got = 0;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now());
    pollfd p{report.native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    if (ready < 0) break;  // cannot happen with a valid descriptor; read as the end of the pipe
    const ssize_t n =
        ::read(report.native_handle(), reinterpret_cast<char*>(&child_report) + got, sizeof child_report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof child_report) break;
  }
  if (timed_out) {
    (void)child.kill();
    (void)child.reap();
    return qn::Error(start_timeout(limit));
  }
  if (got == 0) return {};
  // The child reported and ends at once: collected here, never a zombie.
  (void)child.reap();
  if (got != sizeof child_report) return qn::Error("the child failed before exec");
  return child_error(child_report, cwd);
}

namespace {

// Reads the child's report until the pipe ends: the bytes read.
asio::awaitable<std::size_t> read_report(asio::posix::stream_descriptor& pipe, ChildReport& report) {
  std::size_t got = 0;
  while (got < sizeof report) {
    auto [ec, n] = co_await pipe.async_read_some(
        asio::buffer(reinterpret_cast<char*>(&report) + got, sizeof report - got), asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the end of the pipe, or an error that ends it the same
    got += n;
  }
  co_return got;
}

}  // namespace

asio::awaitable<Result<void>> async_wait_for_exec(Process& child, Pipe report, std::chrono::milliseconds limit,
                                                  std::string cwd) {
  if (!child.valid()) co_return qn::Error("no process");
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  pipe.assign(report.native_handle(), ec);
  if (ec) {
    (void)child.kill();
    co_return qn::Error(ec.message()).context("waiting for the program's start");
  }
  report.release();
  ChildReport child_report{};
  const std::optional<std::size_t> got = co_await async::with_timeout(limit, read_report(pipe, child_report));
  if (!got || *got != 0) {
    // Stopped or slow (killed here), or failed (ending by itself): collected
    // without blocking the thread.
    if (!got) (void)child.kill();
    auto ended = co_await async_wait(child);
    if (ended) (void)child.reap();
  }
  if (!got) co_return qn::Error(start_timeout(limit));
  if (*got == 0) co_return Result<void>();
  if (*got != sizeof child_report) co_return qn::Error("the child failed before exec");
  co_return child_error(child_report, cwd);
}

}  // namespace detail

Result<Process> spawn(const ProcessOptions& options) {
  auto forked = detail::fork_child(options);
  if (!forked) return forked.error();
  if (auto started = detail::wait_for_exec(forked->process, std::move(forked->report), options.start_limit, options.cwd);
      !started) {
    return started.error();
  }
  return std::move(forked->process);
}

asio::awaitable<Result<Process>> async_spawn(ProcessOptions options) {
  auto forked = detail::fork_child(options);
  if (!forked) co_return forked.error();
  auto started = co_await detail::async_wait_for_exec(forked->process, std::move(forked->report), options.start_limit,
                                                      std::string(options.cwd));
  if (!started) co_return started.error();
  co_return std::move(forked->process);
}

void refuse_new_children() noexcept {
  auto& live = live_children();
  std::lock_guard lock(live.mu);
  live.closed = true;
}

std::size_t kill_all_children() noexcept {
  auto& live = live_children();
  std::lock_guard lock(live.mu);
  for (const auto& [pid, group] : live.children) {
    if (!group || ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }
  return live.children.size();
}

bool is_secret_variable(std::string_view name) noexcept {
  static constexpr std::string_view kNames[] = {"QUARNEL_ENROLLMENT_TOKEN", "QUARNEL_PAIRING_CODE",
                                                "QUARNEL_HELPER_TOKEN", "QUARNEL_DESKTOP_PASSWORD"};
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != b[i]) return false;
    }
    return true;
  };
  constexpr std::string_view kPrefix = "QUARNEL_SECRET_";
  if (name.size() >= kPrefix.size() && same(name.substr(0, kPrefix.size()), kPrefix)) return true;
  for (auto n : kNames)
    if (same(name, n)) return true;
  return false;
}

Environment current_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<std::string> find_program_in(std::string_view name, std::string_view path_list) {
  if (name.empty() || has_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  while (true) {
    const auto colon = path_list.find(':');
    const std::string_view dir = path_list.substr(0, colon);
    // An empty entry would mean the working directory: never searched.
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program_in(name, path != nullptr ? std::string_view(path) : "/usr/local/bin:/usr/bin:/bin");
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// ---------------------------------------------------------------------------
// process_io.hpp

namespace {

// A cancellation that arrives while one of our operations has completed but
// the coroutine has not resumed yet is only recorded in the coroutine's state;
// the next co_await would then throw. Each loop looks first and ends cleanly.
#define QN_CANCEL_REQUESTED() \
  ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)

qn::Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return qn::Error("operation cancelled");
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return qn::Error(ec.message());
}

}  // namespace

// Asio's edge-triggered reactor can miss a readiness change of a pidfd that
// happens just before the wait is queued, so the child is polled instead: a
// few checks early (most waits follow a kill), then every 10 ms.
asio::awaitable<Result<ExitStatus>> async_wait(Process& process) {
  auto state = detail::ProcessAccess::state(process);
  if (!state) co_return qn::Error("no process");
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    auto r = poll_exit(*state);
    if (!r) co_return r.error();
    if (r->has_value()) co_return **r;
    if (QN_CANCEL_REQUESTED()) co_return io_error(asio::error::operation_aborted);
    timer.expires_after(delay);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return io_error(ec);
    delay = std::min(delay * 2, std::chrono::milliseconds(10));
  }
}

struct LineReader::Impl {
  Impl(asio::any_io_executor ex, Pipe pipe, std::size_t max, Invalid how)
      : descriptor(std::move(ex)), max_line(max), invalid(how) {
    boost::system::error_code ec;
    if (pipe.is_open()) descriptor.assign(pipe.native_handle(), ec);
    if (pipe.is_open() && !ec) {
      pipe.release();
    } else {
      eof = true;  // nothing to read from
    }
  }

  asio::posix::stream_descriptor descriptor;
  std::size_t max_line;
  Invalid invalid;
  std::string buffer;        // bytes not yet returned
  std::size_t scanned = 0;   // buffer[0, scanned) holds no '\n'
  bool skipping = false;     // dropping the rest of an overlong line
  bool cut = false;          // the line last returned was cut
  bool eof = false;
  std::uint64_t read = 0;                   // bytes read from the pipe
  std::optional<std::uint64_t> read_bound;  // hold_at
  bool held = false;
  std::vector<char> chunk = std::vector<char>(64 * 1024);

  // A line longer than this leaves the buffer's room to the line: the
  // reader starts afresh rather than keep as much again for later lines.
  static constexpr std::size_t kKeptRoom = std::size_t{1} << 20;

  std::string take_line(std::size_t end, std::size_t consumed) {
    std::size_t len = end;
    if (len > 0 && buffer[len - 1] == '\r') --len;
    cut = len > max_line;
    if (cut) len = utf8::cut_point(std::string_view(buffer).substr(0, len), max_line);
    scanned = 0;
    const std::string_view text = std::string_view(buffer).substr(0, len);
    const bool replace = invalid == Invalid::replace && !utf8::is_valid(text);
    if (len < kKeptRoom || replace) {
      std::string line = replace ? utf8::lossy(text) : std::string(text);
      buffer.erase(0, consumed);
      if (buffer.capacity() > kKeptRoom && buffer.size() < kKeptRoom) buffer.shrink_to_fit();
      return line;
    }
    // A long line is handed out in the buffer it was read into, not copied;
    // what was read after it stays.
    std::string rest = buffer.substr(consumed);
    std::string line = std::move(buffer);
    line.resize(len);
    buffer = std::move(rest);
    return line;
  }
};

LineReader::LineReader(asio::any_io_executor executor, Pipe pipe, std::size_t max_line, Invalid invalid)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(pipe), max_line == 0 ? 1 : max_line, invalid)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

bool LineReader::at_end() const noexcept { return impl_ && impl_->eof && impl_->buffer.empty(); }

bool LineReader::last_line_cut() const noexcept { return impl_ && impl_->cut; }

std::uint64_t LineReader::bytes_read() const noexcept { return impl_ ? impl_->read : 0; }

void LineReader::hold_at(std::optional<std::uint64_t> total) noexcept {
  if (impl_) impl_->read_bound = total;
}

bool LineReader::held() const noexcept { return impl_ && impl_->held; }

asio::awaitable<std::optional<std::string>> LineReader::next_line() {
  Impl& r = *impl_;
  r.held = false;
  for (;;) {
    const auto nl = r.buffer.find('\n', r.scanned);
    if (nl != std::string::npos) {
      if (r.skipping) {
        r.buffer.erase(0, nl + 1);
        r.scanned = 0;
        r.skipping = false;
        continue;
      }
      co_return r.take_line(nl, nl + 1);
    }
    r.scanned = r.buffer.size();
    if (r.skipping) {
      r.buffer.clear();
      r.scanned = 0;
    } else if (r.buffer.size() > r.max_line) {
      // Cut now rather than hold an endless line; the rest is dropped.
      r.skipping = true;
      co_return r.take_line(r.buffer.size(), r.buffer.size());
    }
    if (r.eof) {
      if (r.buffer.empty()) co_return std::nullopt;
      co_return r.take_line(r.buffer.size(), r.buffer.size());
    }
    if (QN_CANCEL_REQUESTED()) co_return std::nullopt;  // resumable, like a cancelled read
    std::size_t room = r.chunk.size();
    if (r.read_bound) {
      if (r.read >= *r.read_bound) {
        r.held = true;
        co_return std::nullopt;  // resumable once the bound is raised
      }
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *r.read_bound - r.read));
    }
    auto [ec, n] = co_await r.descriptor.async_read_some(asio::buffer(r.chunk.data(), room),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return std::nullopt;  // resumable
    if (ec) {
      r.eof = true;  // end of output, or a read error that ends it just the same
    } else {
      r.read += n;
      r.buffer.append(r.chunk.data(), n);
    }
  }
}

struct PipeWriter::Impl {
  Impl(asio::any_io_executor ex, Pipe pipe) : descriptor(std::move(ex)) {
    boost::system::error_code ec;
    if (pipe.is_open()) descriptor.assign(pipe.native_handle(), ec);
    if (pipe.is_open() && !ec) pipe.release();  // else the pipe closes here and writes fail
  }
  asio::posix::stream_descriptor descriptor;
};

PipeWriter::PipeWriter(asio::any_io_executor executor, Pipe pipe)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(pipe))) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

asio::awaitable<Result<void>> PipeWriter::write_all(std::string_view data) {
  if (!impl_ || !impl_->descriptor.is_open()) co_return os_error(EBADF);
  if (QN_CANCEL_REQUESTED()) co_return io_error(asio::error::operation_aborted);
  auto [ec, n] = co_await asio::async_write(impl_->descriptor, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return io_error(ec);
  co_return Result<void>();
}

void PipeWriter::close() noexcept {
  if (impl_ && impl_->descriptor.is_open()) {
    boost::system::error_code ignored;
    impl_->descriptor.close(ignored);
  }
}

#undef QN_CANCEL_REQUESTED

}  // namespace qn::platform
