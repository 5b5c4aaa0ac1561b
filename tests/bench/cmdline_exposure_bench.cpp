// How long another local user can read the enrollment token in the command
// line of a starting agent: the reader any user can run, at its strongest.
// It knows the process at once (it starts it, as a reader that guesses the
// next process id would) and reads /proc/<pid>/cmdline and the cmdline of
// each of its threads (/proc/<pid>/task/<tid>/cmdline) in a tight loop from
// the moment the program is executed, until the token has been gone for a
// while. For each start it prints whether the token was seen, until when
// (milliseconds after the exec) and how many threads the process had then.
//
//   cmdline_exposure_bench [--starts N] [--agent PATH]
//
// The agent runs `run` against a server that never answers (127.0.0.1:1),
// with a state folder of its own, and is stopped after each start.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The threads of `pid` other than its first, and whether any of their
// cmdline files shows `token`.
struct Tasks {
  int count = 0;
  bool shows_token = false;
};

Tasks read_tasks(pid_t pid, const std::string& token) {
  Tasks tasks;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return tasks;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ++tasks.count;
    if (std::to_string(pid) == e->d_name) continue;
    if (read_file(dir + "/" + e->d_name + "/cmdline").find(token) != std::string::npos) tasks.shows_token = true;
  }
  ::closedir(d);
  return tasks;
}

struct Start {
  bool seen = false;
  double last_seen_ms = 0;
  int threads = 0;
  bool seen_in_thread = false;
  long reads = 0;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

Start watch_one(const std::string& agent, const std::filesystem::path& state, const std::string& token) {
  std::vector<std::string> args = {agent,         "run",         "--server-url",   "http://127.0.0.1:1",
                                   "--state-dir", state.string(), "--chromium",    "/nonexistent",
                                   "--enrollment-token", token};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string home = "HOME=" + state.string();
  std::string path = "PATH=/usr/local/bin:/usr/bin:/bin";
  char* envp[] = {home.data(), path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // glibc's posix_spawn returns once the child has executed the program.
  const int spawned = ::posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv.data(), envp);
  const Clock::time_point t0 = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  Start start;
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", agent.c_str(), std::strerror(spawned));
    std::exit(2);
  }
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  const std::string hidden = std::string(token.size(), 'x');
  // Watched for 3 s at most, and 300 ms past the moment the token was
  // seen overwritten.
  std::optional<Clock::time_point> gone;
  while (Clock::now() - t0 < std::chrono::seconds(3)) {
    const std::string text = read_file(cmdline);
    ++start.reads;
    if (text.find(token) != std::string::npos) {
      start.seen = true;
      start.last_seen_ms = ms_since(t0);
      const Tasks tasks = read_tasks(pid, token);
      start.threads = tasks.count;
      start.seen_in_thread = start.seen_in_thread || tasks.shows_token;
    } else if (text.find(hidden) != std::string::npos && !gone) {
      gone = Clock::now();
    }
    if (gone && Clock::now() - *gone > std::chrono::milliseconds(300)) break;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (!gone) std::fprintf(stderr, "the token was never seen overwritten\n");
  return start;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 20;
  std::string agent = QN_AGENT_EXE;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--starts") {
      starts = std::atoi(argv[i + 1]);
    } else if (name == "--agent") {
      agent = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--starts N] [--agent PATH]\n", argv[0]);
      return 2;
    }
  }
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("qn-cmdline-" + std::to_string(::getpid()));
  const std::string token = "qet_cmdline-exposure-probe";
  int seen = 0;
  double longest = 0;
  double shortest = 1e9;
  std::printf("start  seen  until_ms  threads  in_thread_cmdline  reads\n");
  for (int i = 0; i < starts; ++i) {
    const std::filesystem::path state = root / std::to_string(i);
    std::filesystem::create_directories(state);
    const Start s = watch_one(agent, state, token);
    std::printf("%5d  %4s  %8.2f  %7d  %17s  %5ld\n", i + 1, s.seen ? "yes" : "no", s.last_seen_ms, s.threads,
                s.seen_in_thread ? "yes" : "no", s.reads);
    if (s.seen) {
      ++seen;
      longest = std::max(longest, s.last_seen_ms);
      shortest = std::min(shortest, s.last_seen_ms);
    }
  }
  std::filesystem::remove_all(root);
  if (seen == 0) {
    std::printf("the token was seen in 0 of %d starts\n", starts);
  } else {
    std::printf("the token was seen in %d of %d starts, the last time %.2f to %.2f ms after the exec\n", seen, starts,
                shortest, longest);
  }
  return 0;
}
