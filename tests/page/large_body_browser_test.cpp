// A page that sends a very large request body, in real headless Chromium: the
// request reaches the host guard with its body (Chromium puts it into the
// paused request's event, as text and in base64), and neither the agent's
// memory nor the browser's connection, which the other pages share, may
// depend on it. The request is judged by its URL as any other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "browser/cdp.hpp"
#include "support/canary.hpp"
#include "support/page_browser_support.hpp"
#include "support/sanitizers.hpp"
#include "support/proc.hpp"

namespace qn {
namespace {

using namespace qn::testing;
using nlohmann::json;
namespace asio = boost::asio;

const spec::Viewport kSize{800, 600};

// An HTTP server on 127.0.0.1 that reads each request, counts its bytes
// without keeping them, and answers 200: the test process's memory is the
// agent's alone.
class BodySink {
 public:
  BodySink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 8) != 0)
      throw std::runtime_error("sink: cannot listen");
    socklen_t len = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("sink: pipe");
    thread_ = std::thread([this] { loop(); });
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  // One connection at a time: the request's head, then as many bytes as its
  // Content-Length says, then the answer.
  void loop() {
    for (;;) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      serve(client);
      ::close(client);
    }
  }

  void serve(int client) {
    std::string head;
    char buffer[65536];
    std::size_t body_left = 0;
    bool in_body = false;
    for (;;) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {client, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[0].revents) return;
      const auto n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      bytes_ += static_cast<std::size_t>(n);
      std::size_t used = 0;
      if (!in_body) {
        head.append(buffer, static_cast<std::size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        in_body = true;
        std::string lower = head.substr(0, end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("content-length:");
        body_left = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15));
        used = static_cast<std::size_t>(n) - (head.size() - end - 4);
      }
      const std::size_t got = static_cast<std::size_t>(n) - used;
      body_left -= std::min(body_left, got);
      if (body_left == 0) break;
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

// The test process's peak resident size in bytes (VmHWM), and its reset to
// the present size.
std::size_t peak_resident() {
  const std::string status = read_proc_file("/proc/self/status");
  const auto at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}
bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// A page that POSTs a body of 64 MiB (built from a short string, so the
// page's script stays small), to a host the guard allows (a sink on
// 127.0.0.1) and to one it refuses (127.0.0.2), while another page of the
// same browser is open. Chromium writes each paused request as a message of
// about 150 MB. The POST is judged by its URL as any request; the agent holds
// at most about 16 MiB of the message and its peak memory grows by far less
// than the body; the connection stays and the other page still works.
TEST(PageLargeBody, APostOfAHugeBodyIsJudgedByItsUrlAndEndsNothing) {
  HttpServer server;
  server.page("/post", "<!doctype html><title>post</title><p>posting</p>");
  server.page("/other", "<!doctype html><title>other</title><p id=p>still here</p>");
  BodySink sink;
  Canary canary;
  constexpr std::size_t kBody = std::size_t{64} << 20;
  struct Case {
    const char* what;
    std::string target;
    std::string outcome;                      // what the page's fetch ends with
    std::vector<std::string> blocked;         // the hosts the run control records
    bool reaches_sink;
  };
  const std::vector<Case> cases = {
      {"allowed host", sink.url("/upload"), "sent", {}, true},
      {"refused host", canary.url("http", "/upload"), "failed", {"127.0.0.2"}, false},
  };
  // Far less than the body. ThreadSanitizer adds its shadow of what is
  // touched, up to four times as much (68 MiB was seen for the 16 MiB held).
#if defined(QN_TEST_TSAN)
  constexpr std::size_t growth_bound = 2 * kBody;
#else
  constexpr std::size_t growth_bound = kBody;
#endif
  ScopedTempDir temp;
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto browser = co_await browser::launch(headless_options());
    CO_ASSERT_TRUE(browser.has_value());
    const auto hosts = page::allowed_hosts(server.url("/"), std::vector<std::string>());
    auto other_rc = run_control();
    auto other = co_await page::open(*browser, kSize, hosts, other_rc, patient_page_timings());
    CO_ASSERT_TRUE(other.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*other, server.url("/other"))), "ok");
    for (const auto& c : cases) {
      auto rc = run_control();
      auto poster = co_await page::open(*browser, kSize, hosts, rc, patient_page_timings());
      CO_ASSERT_TRUE(poster.has_value());
      EXPECT_EQ(op_text(co_await page::navigate(*poster, server.url("/post"))), "ok") << c.what;
      const std::size_t sink_before = sink.bytes();
      EXPECT_TRUE(reset_peak_resident());
      const std::size_t resident_before = peak_resident();
      const std::string script = fmt::format(
          "fetch({}, {{ method: 'POST', mode: 'no-cors', body: 'x'.repeat({}) }})"
          ".then(() => 'sent', () => 'failed')",
          json(c.target).dump(), kBody);
      auto posted = co_await page::evaluate(*poster, script);
      const std::size_t grown = peak_resident() - std::min(peak_resident(), resident_before);
      EXPECT_TRUE(posted && *posted == json(c.outcome)) << c.what << ": " << op_text(posted);
      EXPECT_EQ(rc->blocked_hosts(), c.blocked) << c.what;
      if (c.reaches_sink) {
        EXPECT_GE(sink.bytes() - sink_before, kBody) << c.what;
      } else {
        EXPECT_EQ(canary.contacts(), 0u) << c.what;
      }
      // What the agent held of the message, and what its memory grew by.
      const auto stats = browser::cdp::stats(*browser->connection());
      EXPECT_FALSE(browser::cdp::is_closed(*browser->connection())) << c.what;
      EXPECT_GE(stats.skimmed, 1u) << c.what;
      EXPECT_LE(stats.most_held, browser::CdpLimits{}.long_event + 256 * 1024 + 1) << c.what;
      EXPECT_LT(grown, growth_bound) << c.what << ": the peak resident size grew by " << grown;
      // The other page of the browser goes on.
      auto text = co_await page::evaluate(*other, "document.getElementById('p').textContent");
      EXPECT_TRUE(text && *text == json("still here")) << c.what << ": " << op_text(text);
      EXPECT_EQ(op_text(co_await page::navigate(*other, server.url("/other?again"))), "ok") << c.what;
      EXPECT_TRUE(other_rc->blocked_hosts().empty()) << c.what;
      co_await page::close(*poster);
    }
    co_await page::close(*other);
    co_await browser::close(std::move(*browser));
  });
}

}  // namespace
}  // namespace qn
