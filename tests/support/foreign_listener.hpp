#pragma once
// A TCP server of another local user, for tests of clients that must talk to
// one local server alone: a child process that takes an account's ids,
// listens on 127.0.0.1 and counts the connections it takes and the bytes
// they bring, until it is told to stop. It answers nothing: a connection
// that brings bytes is closed once they are counted. Root only (the switch
// of user). The child is forked from a test that runs threads, so it makes
// only async-signal-safe calls.
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace qn::testing {

class ForeignListener {
 public:
  enum class Accepting {
    at_once,  // each connection is taken as it comes
    never,    // connections wait in the listener's queue until stop()
  };

  // What the listener saw, all told.
  struct Seen {
    std::uint64_t connections = 0;
    std::uint64_t bytes = 0;
  };

  // Starts the listener as `uid`:`gid` (no supplementary groups) on
  // 127.0.0.1:`port` (0: a free port).
  ForeignListener(std::uint32_t uid, std::uint32_t gid, Accepting accepting, std::uint16_t port = 0) {
    int report[2];
    int stop[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(stop[1]);
      child(uid, gid, accepting, port, report[1], stop[0]);
    }
    ::close(report[1]);
    ::close(stop[0]);
    report_ = report[0];
    stop_ = stop[1];
    if (pid_ < 0) return;
    std::uint32_t start[2] = {};  // the port, or what failed and its errno
    if (!read_all(start, sizeof start, std::chrono::seconds(20))) {
      error_ = "the listener did not start";
    } else if (start[1] != 0) {
      static const char* const steps[] = {"", "taking the account's ids", "making its socket", "binding", "listening"};
      const std::uint32_t step = start[1] >> 16;
      error_ = std::string(step < 5 ? steps[step] : "starting") + " failed: " + std::strerror(int(start[1] & 0xFFFF));
    } else {
      port_ = static_cast<std::uint16_t>(start[0]);
    }
  }
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;
  ~ForeignListener() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (report_ >= 0) ::close(report_);
    if (stop_ >= 0) ::close(stop_);
  }

  // Whether it listens (as the account), and why not.
  bool listening() const { return port_.has_value(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_.value_or(0); }

  // Stops the listener: it takes the connections still waiting, reads each
  // one to its end (for at most 20 s in all), tells what it saw and ends.
  // None when it could not tell.
  std::optional<Seen> stop() {
    if (pid_ <= 0 || stop_ < 0) return std::nullopt;
    ::close(stop_);
    stop_ = -1;
    std::uint64_t counts[2] = {};
    const bool told = read_all(counts, sizeof counts, std::chrono::seconds(60));
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) reaped_ = true;
    if (!told) return std::nullopt;
    return Seen{counts[0], counts[1]};
  }

 private:
  static constexpr int kMaxConnections = 64;

  // Reads `size` bytes of the report within `limit`.
  bool read_all(void* out, std::size_t size, std::chrono::milliseconds limit) {
    auto* at = static_cast<char*>(out);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (size > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(report_, at, size);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
  }

  [[noreturn]] static void child(std::uint32_t uid, std::uint32_t gid, Accepting accepting, std::uint16_t port,
                                 int report, int stop) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const auto fail = [&](std::uint32_t step) {
      const std::uint32_t start[2] = {0, step << 16 | static_cast<std::uint32_t>(errno & 0xFFFF)};
      (void)::write(report, start, sizeof start);
      ::_exit(3);
    };
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) fail(1);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) fail(2);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fail(3);
    if (::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length) != 0) fail(4);
    const std::uint32_t start[2] = {ntohs(at.sin_port), 0};
    if (::write(report, start, sizeof start) != static_cast<ssize_t>(sizeof start)) ::_exit(6);

    std::uint64_t counts[2] = {};  // connections, bytes
    int open[kMaxConnections];
    int n_open = 0;
    const auto take_waiting = [&] {
      for (;;) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++counts[0];
        if (n_open < kMaxConnections) {
          open[n_open++] = c;
        } else {
          ::close(c);
        }
      }
    };
    // Reads what connection `i` brings now; closes it at its end or once it
    // brought bytes. Whether it was closed.
    const auto read_one = [&](int i) {
      char buffer[4096];
      const ssize_t n = ::recv(open[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      if (n > 0) counts[1] += static_cast<std::uint64_t>(n);
      ::close(open[i]);
      open[i] = open[--n_open];
      return true;
    };

    pollfd fds[2 + kMaxConnections];
    for (;;) {
      fds[0] = pollfd{stop, POLLIN, 0};
      fds[1] = pollfd{accepting == Accepting::at_once ? listener : -1, POLLIN, 0};
      for (int i = 0; i < n_open; ++i) fds[2 + i] = pollfd{open[i], POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(2 + n_open), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      for (int i = n_open - 1; i >= 0; --i) {
        if (fds[2 + i].revents != 0) read_one(i);
      }
      if (fds[1].revents != 0) take_waiting();
    }

    // The end: what still waits is taken, and each connection read to its end.
    take_waiting();
    const long until = now_ms() + 20'000;
    while (n_open > 0 && now_ms() < until) {
      for (int i = 0; i < n_open; ++i) fds[i] = pollfd{open[i], POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n_open), 100) <= 0) continue;
      for (int i = n_open - 1; i >= 0; --i) {
        if (fds[i].revents != 0) read_one(i);
      }
    }
    if (::write(report, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) ::_exit(7);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int stop_ = -1;
  bool reaped_ = false;
  std::optional<std::uint16_t> port_;
  std::string error_;
};

}  // namespace qn::testing
