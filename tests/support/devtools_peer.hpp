#pragma once
// Chromium's end of the DevTools pipes, for tests of the connection and of
// the code above it: reads the commands a client writes (NUL-terminated
// JSON texts) and writes answers and events back, on threads of its own. The
// test drives it with blocking calls (read the next command, send a message
// or raw bytes, close its output, stop reading, drop both pipes) or lets a
// responder answer every command. The pipes are its own (the client takes
// the other ends) or two FIFOs that a stand-in Chromium relays its
// descriptors 3 and 4 through. Header-only: include it where it is used.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace qn::testing {

class DevToolsPeer {
 public:
  // Turns one received command into the messages to send back (in order).
  using Responder = std::function<std::vector<std::string>(const std::string& received)>;

  // A peer on pipes of its own; the client's ends are taken with
  // take_commands() and take_answers().
  DevToolsPeer() {
    ::signal(SIGPIPE, SIG_IGN);  // a client gone must not end the test
    auto commands = platform::make_pipe();
    auto answers = platform::make_pipe();
    if (commands && answers) {
      in_ = commands->read.release();
      out_ = answers->write.release();
      client_commands_ = std::move(commands->write);
      client_answers_ = std::move(answers->read);
    }
    start();
  }

  // A peer on two FIFOs made here: the stand-in Chromium writes the commands
  // to `commands` and reads its answers from `answers`. They are opened on
  // the peer's threads as the other side opens them.
  DevToolsPeer(std::filesystem::path commands, std::filesystem::path answers)
      : commands_fifo_(std::move(commands)), answers_fifo_(std::move(answers)) {
    ::signal(SIGPIPE, SIG_IGN);
    // Open to everyone: the stand-in may run as another account.
    ::mkfifo(commands_fifo_.c_str(), 0666);
    ::mkfifo(answers_fifo_.c_str(), 0666);
    ::chmod(commands_fifo_.c_str(), 0666);
    ::chmod(answers_fifo_.c_str(), 0666);
    start();
  }

  DevToolsPeer(const DevToolsPeer&) = delete;
  DevToolsPeer& operator=(const DevToolsPeer&) = delete;

  ~DevToolsPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      outbox_.clear();
      cv_.notify_all();
    }
    (void)::write(stop_[1], "x", 1);  // never read: wakes both threads for good
    writer_.join();
    reader_.join();
    for (int* fd : {&stop_[0], &stop_[1], &drop_[0], &drop_[1], &in_, &out_}) close_fd(*fd);
    if (!commands_fifo_.empty()) {
      std::error_code ec;
      std::filesystem::remove(commands_fifo_, ec);
      std::filesystem::remove(answers_fifo_, ec);
    }
  }

  // The client's ends of the peer's own pipes (once).
  platform::Pipe take_commands() { return std::move(client_commands_); }
  platform::Pipe take_answers() { return std::move(client_answers_); }

  // The next command the client sent, without its NUL, or nullopt when the
  // client's side ended or the time ran out.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty()) return std::nullopt;
    auto out = std::move(inbox_.front());
    inbox_.pop_front();
    return out;
  }

  // True once the client's side ended (its commands pipe closed).
  bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

  std::size_t received_count() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Every command from now on goes to `responder` instead of the inbox.
  void set_responder(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }

  // Queues a message (a NUL is added).
  void send_text(std::string text) {
    text.push_back('\0');
    send_raw(std::move(text));
  }
  // Queues bytes as they are, in one write.
  void send_raw(std::string bytes) {
    std::lock_guard lock(mu_);
    outbox_.push_back(Out{Out::bytes, std::move(bytes), nullptr});
    cv_.notify_all();
  }

  // Closes the output after what was queued before (the browser's end of
  // its answers) and returns once that is done (at most 10 s).
  void close() { control(Out::close); }
  // The same without waiting (on FIFOs: done once the other side opens them).
  void close_later() {
    std::lock_guard lock(mu_);
    outbox_.push_back(Out{Out::close, {}, nullptr});
    cv_.notify_all();
  }
  // Closes both pipes after what was queued before.
  void drop() { control(Out::drop); }
  // Stops reading: closes the peer's end of the commands pipe at once and
  // returns once it is closed, so the client's next write fails (a browser
  // that no longer reads its pipe) while answers and events still go out.
  bool stop_reading(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    (void)::write(drop_[1], "x", 1);  // never read: the reader stops for good
    return wait_ended(limit);
  }

 private:
  struct Out {
    enum Kind : int { bytes, close, drop };
    int kind;
    std::string data;
    std::shared_ptr<std::promise<void>> done;
  };

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  static void set_nonblocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  void start() {
    if (::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(drop_, O_CLOEXEC) != 0) return;
    set_nonblocking(in_);
    set_nonblocking(out_);
    reader_ = std::thread([this] { read_loop(); });
    writer_ = std::thread([this] { write_loop(); });
  }

  // Waits until `fd` is ready for `events`; false when the peer stops (or is
  // dropped, for the reader).
  bool wait_ready(int fd, short events, bool reader) {
    for (;;) {
      pollfd fds[3] = {{fd, events, 0}, {stop_[0], POLLIN, 0}, {reader ? drop_[0] : -1, POLLIN, 0}};
      const int n = ::poll(fds, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0 || fds[2].revents != 0) return false;
      return true;
    }
  }

  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  void read_loop() {
    // A FIFO opened without waiting: poll reports it once a writer came.
    if (!commands_fifo_.empty()) in_ = ::open(commands_fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string buffer;
    std::vector<char> chunk(256 * 1024);
    while (in_ >= 0 && wait_ready(in_, POLLIN, true)) {
      const ssize_t n = ::read(in_, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      for (auto nul = buffer.find('\0'); nul != std::string::npos; nul = buffer.find('\0')) {
        std::string message = buffer.substr(0, nul);
        buffer.erase(0, nul + 1);
        Responder responder;
        {
          std::lock_guard lock(mu_);
          ++received_;
          responder = responder_;
          if (!responder) {
            inbox_.push_back(std::move(message));
            cv_.notify_all();
          }
        }
        if (responder) {
          for (auto& reply : responder(message)) send_text(std::move(reply));
        }
      }
    }
    close_fd(in_);
    end();
  }

  // Opens the answers FIFO once the other side reads it (a FIFO cannot be
  // opened for writing without waiting before that).
  void open_answers() {
    while (out_ < 0) {
      out_ = ::open(answers_fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (out_ >= 0) break;
      pollfd stop{stop_[0], POLLIN, 0};
      if (::poll(&stop, 1, 10) != 0) return;
    }
  }

  void write_loop() {
    for (;;) {
      Out out;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !outbox_.empty(); });
        if (stopping_) return;
        out = std::move(outbox_.front());
        outbox_.pop_front();
      }
      if (!answers_fifo_.empty()) open_answers();
      if (out.kind == Out::bytes) {
        const char* p = out.data.data();
        std::size_t left = out.data.size();
        while (left > 0 && out_ >= 0 && wait_ready(out_, POLLOUT, false)) {
          const ssize_t n = ::write(out_, p, left);
          if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          if (n <= 0) break;
          p += n;
          left -= static_cast<std::size_t>(n);
        }
      } else {
        close_fd(out_);
        // Both pipes: the reader stops and closes its end.
        if (out.kind == Out::drop) (void)::write(drop_[1], "x", 1);
      }
      if (out.done) out.done->set_value();
    }
  }

  void control(int kind) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    {
      std::lock_guard lock(mu_);
      outbox_.push_back(Out{kind, {}, done});
      cv_.notify_all();
    }
    future.wait_for(std::chrono::seconds(10));
  }

  std::filesystem::path commands_fifo_;
  std::filesystem::path answers_fifo_;
  platform::Pipe client_commands_;
  platform::Pipe client_answers_;
  int in_ = -1;   // commands from the client (the reader thread's)
  int out_ = -1;  // answers and events to the client (the writer thread's)
  int stop_[2] = {-1, -1};
  int drop_[2] = {-1, -1};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::deque<Out> outbox_;
  Responder responder_;
  std::size_t received_ = 0;
  bool ended_ = false;
  bool stopping_ = false;

  std::thread reader_;
  std::thread writer_;
};

}  // namespace qn::testing
