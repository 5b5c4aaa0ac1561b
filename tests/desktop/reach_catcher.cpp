// A program of the desktop user's, as she may run one while the agent starts
// its desktop workers in her session. Started by the test as root with the
// account's ids (uid, gid), it takes them, writes "ready" and then watches
// for the account's workers (its processes once they run "desktop-worker").
// On each, again and again while it starts, it tries what would hand her the
// worker's pipes to the agent: taking its standard input or output
// (pidfd_getfd) and attaching to it (PTRACE_SEIZE). A line on standard output
// says what it got, as soon as it got something ("got PID fd0 fd1 seize",
// each "yes" or "no"); "done PID" on its standard input asks for a last try
// on a worker that has started, answered "safe PID" or "got ...".
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The real user id of a process; -1 when it cannot be read.
long real_uid(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

// Whether the process runs a worker: its exec has happened.
bool is_worker(long pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), {});
  return args.find(std::string("\0desktop-worker", 15)) != std::string::npos;
}

bool take_fd(int pidfd, int fd) {
  const long got = ::syscall(SYS_pidfd_getfd, pidfd, fd, 0);
  if (got < 0) return false;
  ::close(static_cast<int>(got));
  return true;
}

// One try; the line it got something, or "" when it got nothing.
std::string try_worker(long pid) {
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  bool fds[2] = {false, false};
  if (pidfd >= 0) {
    for (int fd = 0; fd < 2; ++fd) fds[fd] = take_fd(static_cast<int>(pidfd), fd);
    ::close(static_cast<int>(pidfd));
  }
  const auto tracee = static_cast<pid_t>(pid);
  const bool seized = ::ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) == 0;
  if (seized) {
    // Let go again (a tracee is detached only while stopped), so that the
    // worker's end is its parent's to collect.
    if (::ptrace(PTRACE_INTERRUPT, tracee, nullptr, nullptr) == 0) {
      int status = 0;
      (void)::waitpid(tracee, &status, __WALL);
    }
    (void)::ptrace(PTRACE_DETACH, tracee, nullptr, nullptr);
  }
  if (!fds[0] && !fds[1] && !seized) return {};
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::ostringstream line;
  line << "got " << pid << ' ' << yes(fds[0]) << ' ' << yes(fds[1]) << ' ' << yes(seized);
  return line.str();
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::getuid() != uid) return 3;
  say("ready");
  std::set<long> settled;  // workers it got something of, or was told are done
  std::string input;
  for (;;) {
    // Last tries asked for.
    pollfd in{0, POLLIN, 0};
    while (::poll(&in, 1, 0) == 1) {
      char chunk[256];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return 0;
      input.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = input.find('\n'); nl != std::string::npos; nl = input.find('\n')) {
        const std::string line = input.substr(0, nl);
        input.erase(0, nl + 1);
        if (line.rfind("done ", 0) != 0) continue;
        const long pid = std::strtol(line.c_str() + 5, nullptr, 10);
        if (settled.insert(pid).second) {
          const std::string got = try_worker(pid);
          say(got.empty() ? "safe " + std::to_string(pid) : got);
        }
      }
    }
    // Every worker of hers that is starting.
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 4;
    while (const dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid == ::getpid() || settled.count(pid) != 0) continue;
      if (real_uid(pid) != static_cast<long>(uid) || !is_worker(pid)) continue;
      if (const std::string got = try_worker(pid); !got.empty()) {
        settled.insert(pid);
        say(got);
      }
    }
    ::closedir(proc);
  }
}
