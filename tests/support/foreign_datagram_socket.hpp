#pragma once
// A local datagram socket of another user, for tests of programs that must
// tell only a socket of root's or of their own user: a child process takes
// the user's ids, makes the socket and binds it to an address (a path, or
// "@name" in the abstract namespace), and hands it to the test over a
// socket pair. The socket stays that user's (the kernel keeps the user it
// was made as), and the test reads from it what was sent to the address.
// Root only (the switch of user), but for a socket of the test's own user.
// The child is forked from a test that runs threads, so it makes only
// async-signal-safe calls.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qn::testing {

class ForeignDatagramSocket {
 public:
  ForeignDatagramSocket(std::uint32_t uid, std::uint32_t gid, const std::string& address) {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof at.sun_path) {
      error_ = "bad address";
      return;
    }
    std::memcpy(at.sun_path, address.data(), address.size());
    if (address[0] == '@') at.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
      error_ = std::string("socketpair: ") + std::strerror(errno);
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pair[0]);
      child(uid, gid, at, length, pair[1]);
    }
    ::close(pair[1]);
    if (pid < 0) {
      error_ = std::string("fork: ") + std::strerror(errno);
      ::close(pair[0]);
      return;
    }
    fd_ = receive(pair[0]);
    ::close(pair[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (fd_ < 0 && error_.empty()) error_ = "the child handed over no socket";
  }
  ForeignDatagramSocket(const ForeignDatagramSocket&) = delete;
  ForeignDatagramSocket& operator=(const ForeignDatagramSocket&) = delete;
  ~ForeignDatagramSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool made() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }

  // The messages that wait in the socket now; the test reads them once what
  // it watches has done its work, so nothing is waited for.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // What the child failed at, as "step: errno" in one message, or the socket.
  [[noreturn]] static void child(std::uint32_t uid, std::uint32_t gid, const sockaddr_un& at, socklen_t length,
                                 int back) {
    const auto fail = [&](int step) {
      const int report[2] = {step, errno};
      (void)::send(back, report, sizeof report, MSG_NOSIGNAL);
      ::_exit(3);
    };
    // A socket of this process's own user (the comparison row of a test)
    // needs no switch, and one without root could not make it.
    const bool switch_ids = ::geteuid() != uid || ::getegid() != gid;
    if (switch_ids && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) fail(1);
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) fail(2);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&at), length) != 0) fail(3);
    char none = 0;
    iovec io{&none, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &s, sizeof s);
    if (::sendmsg(back, &m, MSG_NOSIGNAL) != 1) fail(4);
    ::_exit(0);
  }

  int receive(int from) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) {
      error_ = "the child did not answer";
      return -1;
    }
    int report[2] = {};
    iovec io{report, sizeof report};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(from, &m, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      error_ = std::string("recvmsg: ") + std::strerror(errno);
      return -1;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        return fd;
      }
    }
    if (n == static_cast<ssize_t>(sizeof report)) {
      static const char* const steps[] = {"", "taking the user's ids", "making the socket", "binding it",
                                          "handing it over"};
      error_ = std::string(report[0] > 0 && report[0] < 5 ? steps[report[0]] : "starting") +
               " failed: " + std::strerror(report[1]);
    }
    return -1;
  }

  int fd_ = -1;
  std::string error_;
};

}  // namespace qn::testing
