#pragma once
// A TCP client of another local user, for tests of services that must serve
// one user alone: a child process that takes an account's ids, connects to a
// port on 127.0.0.1, sends its bytes and reads until the connection ends.
// Root only (the switch of user). The child is forked from a test that runs
// threads, so it makes only async-signal-safe calls. Also: the listening
// TCP ports of this process, as another user finds a local service's port
// (/proc/net/tcp lists every socket of the computer).
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.hpp"

namespace qn::testing {

class ForeignClient {
 public:
  // What the client saw.
  enum class Saw {
    closed_unanswered = 0,  // the connection ended (or was reset) before a byte came back
    answered = 1,           // bytes came back
    no_connection = 2,      // connect failed
    no_identity = 3,        // the switch of user failed
    failed = 4,             // anything else, or the child did not end in time
  };

  // Starts the client as `uid`:`gid` (no supplementary groups) towards
  // 127.0.0.1:`port`, sending `bytes` once connected.
  ForeignClient(std::uint32_t uid, std::uint32_t gid, std::uint16_t port, std::string bytes)
      : bytes_(std::move(bytes)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char* data = bytes_.data();
    const std::size_t size = bytes_.size();
    pid_ = ::fork();
    if (pid_ != 0) return;
    // The child.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(4);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(2);
    // A reset while sending is the end as well.
    (void)::send(fd, data, size, MSG_NOSIGNAL);
    char back[64];
    for (;;) {
      const ssize_t n = ::recv(fd, back, sizeof back, 0);
      if (n > 0) ::_exit(1);
      if (n < 0 && errno == EINTR) continue;
      ::_exit(0);  // the end, or a reset
    }
  }
  ForeignClient(const ForeignClient&) = delete;
  ForeignClient& operator=(const ForeignClient&) = delete;
  ~ForeignClient() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Waits (at most `limit`) for the client to end; what it saw.
  Saw wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ <= 0) return Saw::failed;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 4) return Saw::failed;
        return static_cast<Saw>(WEXITSTATUS(status));
      }
      if (std::chrono::steady_clock::now() >= until) return Saw::failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string bytes_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The TCP ports on 127.0.0.1 that sockets of this process listen on.
inline std::set<std::uint16_t> own_listening_ports() {
  std::set<std::string> inodes;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string text(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(fds);
  }
  std::set<std::uint16_t> ports;
  std::istringstream table(read_proc_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: listening
    const auto colon = local.find(':');
    if (colon == std::string::npos || local.substr(0, colon) != "0100007F") continue;  // 127.0.0.1
    ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
  return ports;
}

// A SOCKS5 greeting (no authentication) and a CONNECT to `host`:`port` by
// name, as one text of bytes.
inline std::string socks5_connect_bytes(const std::string& host, std::uint16_t port) {
  std::string out = {'\x05', '\x01', '\x00', '\x05', '\x01', '\x00', '\x03'};
  out.push_back(static_cast<char>(host.size()));
  out += host;
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

}  // namespace qn::testing
