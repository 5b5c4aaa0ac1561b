#pragma once
// Helpers of the surface tests: an in-process scripted desktop worker on a
// pair of pipes, with the agent's real worker client attached to it.
//
//   FakeWorker worker([](const desktop::Request& r) { return FakeWorker::ok(r, nullptr); });
//   auto client = co_await worker.connect();
//   ... worker.lines() holds every request line the client wrote.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/client.hpp"
#include "desktop/protocol.hpp"
#include "desktop/records.hpp"

namespace qn::testing {

class FakeWorker {
 public:
  // What the worker does with one request: write `line` (when set), then
  // exit (close its output) when `exit` is set. No line and no exit: silence.
  struct Reply {
    std::optional<std::string> line;
    bool exit = false;
  };
  using Handler = std::function<Reply(const desktop::Request&)>;

  static Reply ok(const desktop::Request& r, desktop::Json value) {
    desktop::Response response;
    response.id = r.id;
    response.ok = std::move(value);
    std::string line;
    response.serialize(line);
    return Reply{line, false};
  }
  static Reply fail(const desktop::Request& r, desktop::Failure failure) {
    desktop::Response response;
    response.id = r.id;
    response.err = std::move(failure);
    std::string line;
    response.serialize(line);
    return Reply{line, false};
  }
  static Reply silent() { return Reply{}; }
  static Reply exit() { return Reply{std::nullopt, true}; }

  explicit FakeWorker(Handler handler) : handler_(std::move(handler)) {
    ::signal(SIGPIPE, SIG_IGN);
    int to_worker[2];
    int from_worker[2];
    int stop[2];
    if (::pipe2(to_worker, O_CLOEXEC) != 0 || ::pipe2(from_worker, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
      std::abort();
    agent_input_ = to_worker[1];
    agent_output_ = from_worker[0];
    in_ = to_worker[0];
    out_ = from_worker[1];
    stop_read_ = stop[0];
    stop_write_ = stop[1];
    thread_ = std::thread([this] { serve(); });
  }
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;
  ~FakeWorker() {
    (void)!::write(stop_write_, "x", 1);
    thread_.join();
    for (int fd : {agent_input_, agent_output_, in_, out_, stop_read_, stop_write_})
      if (fd >= 0) ::close(fd);
  }

  // The agent's client on this worker, greeted (the worker answers hello itself).
  boost::asio::awaitable<Result<desktop::client::DesktopClientPtr, desktop::DesktopError>> connect() {
    platform::Pipe input(std::exchange(agent_input_, -1));
    platform::Pipe output(std::exchange(agent_output_, -1));
    desktop::client::WorkerProcess none;
    co_return co_await desktop::client::connect(std::move(input), std::move(output), std::move(none),
                                                desktop::client::Timings{});
  }

  // Every request line read so far, hello included.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The request lines after the greeting.
  std::vector<std::string> requests() const {
    auto all = lines();
    if (!all.empty()) all.erase(all.begin());
    return all;
  }

 private:
  void serve() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      pollfd fds[2] = {{in_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const ssize_t n = ::read(in_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        const auto nl = buffer.find('\n');
        if (nl == std::string::npos) break;
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(line);
        }
        auto request = desktop::read_request_line(line);
        Reply reply;
        if (!request) {
          desktop::Response r = desktop::Response::unreadable(request.error());
          std::string text;
          r.serialize(text);
          reply.line = text;
        } else if (std::holds_alternative<desktop::op::Hello>(request->op)) {
          desktop::Hello hello;
          hello.protocol = 1;
          hello.version = "1.0.0";
          hello.user = "tester";
          reply = ok(*request, hello.to_value());
        } else {
          reply = handler_(*request);
        }
        if (reply.line) write_all(*reply.line + "\n");
        if (reply.exit) {
          ::close(std::exchange(out_, -1));
          return;
        }
      }
    }
  }

  void write_all(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size() && out_ >= 0) {
      const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int agent_input_ = -1;
  int agent_output_ = -1;
  int in_ = -1;
  int out_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace qn::testing
