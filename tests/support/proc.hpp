#pragma once
// Reading other processes' entries under /proc from tests. A process can end
// between listing /proc and reading its files; the read then fails with ESRCH
// (which std::ifstream's stream buffer turns into an exception), so these
// read with plain POSIX calls and give an empty text for a process gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace qn::testing {

// The whole of a /proc file, or "" when the process has gone (or the file
// cannot be read).
inline std::string read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) text.clear();
    break;
  }
  ::close(fd);
  return text;
}

// True when the process has ended: gone, or a zombie its parent has not
// collected yet.
inline bool process_ended(std::int64_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The processes of the process group `group` (a leader's id).
inline std::vector<pid_t> process_group(pid_t group) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Fields after the command name (which may hold anything) in ')': state,
    // parent, group.
    const std::string stat = read_proc_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0, pgrp = 0;
    if (rest >> state >> parent >> pgrp && pgrp == group) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Processes whose command line mentions `text` (for example a test's own
// temp folder, which the programs it started were given), and the members of
// the process groups such a process leads. A browser started in a group of
// its own names its profile, while its zygotes, renderers and helpers may
// not (the headless shell's never do).
inline std::vector<pid_t> processes_mentioning(const std::string& text) {
  struct Entry {
    pid_t pid;
    pid_t group;
    bool mentions;
  };
  std::vector<Entry> entries;
  std::set<pid_t> led;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    const bool mentions = read_proc_file(it->path() / "cmdline").find(text) != std::string::npos;
    const pid_t group = ::getpgid(pid);
    entries.push_back({pid, group, mentions});
    if (mentions && group == pid && group != ::getpgrp()) led.insert(group);
  }
  std::vector<pid_t> found;
  for (const auto& e : entries) {
    if (e.mentions || (e.group > 0 && led.count(e.group) > 0)) found.push_back(e.pid);
  }
  return found;
}

// Kills every process processes_mentioning(text) finds: what a test started
// is ended on its way out, whether or not the test got to its end.
inline void kill_processes_mentioning(const std::string& text) {
  for (pid_t p : processes_mentioning(text)) ::kill(p, SIGKILL);
}

// The TCP ports (IPv4 and IPv6) on which any of `pids` listens: the inodes of
// their sockets (/proc/<pid>/fd) looked up in the system's socket tables.
inline std::set<unsigned> listening_tcp_ports(const std::vector<pid_t>& pids) {
  std::set<std::string> inodes;
  for (pid_t pid : pids) {
    std::error_code ec;
    const auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
      if (!link_ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<unsigned> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_proc_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      if (st != "0A" || inodes.count(inode) == 0) continue;  // 0A: LISTEN
      const auto colon = local.rfind(':');
      if (colon != std::string::npos) ports.insert(static_cast<unsigned>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

}  // namespace qn::testing
