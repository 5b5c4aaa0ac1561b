#pragma once
// A listener on 127.0.0.2 that nothing should ever reach: a TCP socket and a
// UDP socket on the same port, counting what arrives and keeping the bytes.
// Tests of the host guard point every channel of a page at it and then
// prove it saw nothing. POSIX sockets on a thread of its own; it stops in
// its destructor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qn::testing {

class Canary {
 public:
  explicit Canary(const char* address = "127.0.0.2") {
    // The TCP port first (the system's choice), then UDP on the same number.
    for (int attempt = 0; attempt < 20 && (tcp_ < 0 || udp_ < 0); ++attempt) {
      close_sockets();
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &at.sin_addr);
      at.sin_port = 0;
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp_, 16) != 0) continue;
      socklen_t len = sizeof at;
      ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&at), &len);
      port_ = ntohs(at.sin_port);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        close_sockets();
        continue;
      }
    }
    if (tcp_ < 0 || udp_ < 0) throw std::runtime_error("canary: cannot listen on 127.0.0.2");
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("canary: pipe");
    thread_ = std::thread([this] { loop(); });
  }

  Canary(const Canary&) = delete;
  Canary& operator=(const Canary&) = delete;

  ~Canary() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : clients_) ::close(fd);
    close_sockets();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  unsigned short port() const { return port_; }
  // "{scheme}://127.0.0.2:{port}{path}".
  std::string url(const std::string& scheme = "http", const std::string& path = "/") const {
    return scheme + "://127.0.0.2:" + std::to_string(port_) + path;
  }

  std::size_t tcp_connections() const { return tcp_count_.load(); }
  std::size_t udp_datagrams() const { return udp_count_.load(); }
  std::size_t contacts() const { return tcp_connections() + udp_datagrams(); }
  // Every byte received, over both sockets.
  std::string received() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  void close_sockets() {
    if (tcp_ >= 0) ::close(tcp_);
    if (udp_ >= 0) ::close(udp_);
    tcp_ = udp_ = -1;
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      char buffer[4096];
      if (fds[1].revents & POLLIN) {
        int client = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ++tcp_count_;
          clients_.push_back(client);
        }
      }
      if (fds[2].revents & POLLIN) {
        auto n = ::recv(udp_, buffer, sizeof buffer, 0);
        if (n >= 0) {
          ++udp_count_;
          keep(buffer, static_cast<std::size_t>(n));
        }
      }
      for (std::size_t i = 3; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          keep(buffer, static_cast<std::size_t>(n));
        } else {
          ::close(fds[i].fd);
          std::erase(clients_, fds[i].fd);
        }
      }
    }
  }

  void keep(const char* data, std::size_t n) {
    std::lock_guard lock(mu_);
    bytes_.append(data, n);
  }

  int tcp_ = -1;
  int udp_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::vector<int> clients_;
  std::atomic<std::size_t> tcp_count_{0};
  std::atomic<std::size_t> udp_count_{0};
  mutable std::mutex mu_;
  std::string bytes_;
  std::thread thread_;
};

}  // namespace qn::testing
