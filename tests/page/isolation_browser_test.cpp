// What a page and the browser itself cannot reach, in real headless Chromium
// started as the agent starts it: no page reaches the browser's DevTools (it
// has no network endpoint at all), and the browser sends nothing of its own
// past the host guard, through a proxy of the environment or otherwise.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <mutex>
#include <thread>

#include "core/async/timeout.hpp"
#include "support/page_browser_support.hpp"
#include "support/proc.hpp"

namespace qn {
namespace {

using namespace qn::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;

const spec::Viewport kSize{800, 600};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Chromium as the agent finds and starts it (only the sandbox is off, as
// tests run as root in CI).
browser::LaunchOptions as_the_agent_starts_it() {
  browser::LaunchOptions options;
  options.no_sandbox = true;
  options.account.clear();  // not Chromium's account, where this computer has one
  return options;
}

// A TCP listener on 127.0.0.1 that notes what each connection sends first
// (non-printing bytes as '.'), on a thread of its own.
class Listener {
 public:
  Listener() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      auto buffer = std::make_shared<std::array<char, 160>>();
      std::size_t index;
      {
        std::lock_guard lock(mu_);
        index = seen_.size();
        seen_.push_back("(connected)");
      }
      s->async_read_some(asio::buffer(*buffer), [this, s, buffer, index](boost::system::error_code, std::size_t n) {
        std::string text(buffer->data(), n);
        for (char& c : text) c = (c >= 0x20 && c < 0x7f) ? c : '.';
        std::lock_guard lock(mu_);
        seen_[index] = text;
      });
      accept();
    });
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A page whose allowed hosts include 127.0.0.1 (the demo's, an exploration
// session's on a local app) looks for the browser's own control endpoint to
// read another run's page (its address holds a secret, as a GET form puts it
// there) and to close it. The browser has no listening socket at all, in
// any of its processes; were there one, the page would be sent to it.
TEST(BrowserIsolation, NoPageReachesTheBrowsersControl) {
  HttpServer server;
  server.page("/index.html", "<html><body>the journey's page</body></html>");
  ScopedTempDir temp;
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto browser = co_await browser::launch(as_the_agent_starts_it());
    CO_ASSERT_TRUE(browser.has_value());
    auto journey_rc = run_control();
    // Braced lists cannot appear inside a co_await (a compiler fault).
    const auto journey_hosts = page::allowed_hosts(server.url("/"), std::vector<std::string>());
    const auto local_hosts = page::allowed_hosts("", std::vector<std::string>{"127.0.0.1"});
    auto journey = co_await page::open(*browser, kSize, journey_hosts, journey_rc, patient_page_timings());
    CO_ASSERT_TRUE(journey.has_value());
    const std::string address = server.url("/index.html?pw=s3cret-in-the-address");
    EXPECT_EQ(op_text(co_await page::navigate(*journey, address)), "ok");
    auto other_rc = run_control();
    auto other = co_await page::open(*browser, kSize, local_hosts, other_rc, patient_page_timings());
    CO_ASSERT_TRUE(other.has_value());

    const auto processes = process_group(static_cast<pid_t>(browser->process().pid()));
    EXPECT_FALSE(processes.empty());
    const auto ports = listening_tcp_ports(processes);
    EXPECT_TRUE(ports.empty()) << fmt::format("the browser listens on {}", fmt::join(ports, ", "));
    std::vector<std::string> paths;
    paths.push_back("/json/list");
    paths.push_back("/json/close/" + journey->target_id);
    for (unsigned port : ports) {
      for (const auto& path : paths) {
        (void)co_await page::navigate(*other, fmt::format("http://127.0.0.1:{}{}", port, path));
        const std::optional<std::string> whole_body;
        const SecretValues no_secrets;
        auto text = co_await page::read_text(*other, whole_body, no_secrets);
        EXPECT_EQ((text ? *text : std::string()).find("s3cret"), std::string::npos) << port << path;
      }
    }
    // The journey's page is still there, untouched.
    auto still = co_await page::evaluate(*journey, "location.href");
    EXPECT_TRUE(still && *still == json(address)) << op_text(still);
    EXPECT_FALSE(journey_rc->failure().has_value());

    co_await page::close(*other);
    co_await page::close(*journey);
    co_await browser::close(std::move(*browser));
  });
}

// With a proxy in the environment (as on a computer behind one), a browser
// that opens a page and does its work sends nothing to that proxy, and
// nothing of its own anywhere else either: every host name it looks up
// leads to a listener of the test. The page's own requests go through its
// host guard. Google's sign-in check (accounts.google.com, asked at every
// start) has no switch in this Chromium; it is made to fail here without a
// connection, and it may still reach the network directly on a computer
// that has one.
TEST(BrowserIsolation, TheBrowserSendsNothingOfItsOwn) {
  HttpServer server;
  server.page("/work.html", R"(<html><body><img src="/a.png"><form action="/send">
      <input name="q" value="x"></form><script>fetch('/data.json')</script>work</body></html>)");
  server.page("/data.json", HttpServer::Response{200, "application/json", "{}", {}, {}});
  Listener proxy;
  Listener elsewhere;
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  ScopedEnv http_proxy("http_proxy", proxy_url);
  ScopedEnv https_proxy("https_proxy", proxy_url);
  ScopedEnv all_proxy("all_proxy", proxy_url);
  ScopedEnv http_proxy_upper("HTTP_PROXY", proxy_url);
  ScopedEnv https_proxy_upper("HTTPS_PROXY", proxy_url);
  ScopedEnv all_proxy_upper("ALL_PROXY", proxy_url);
  ScopedEnv no_proxy("no_proxy", "");
  ScopedTempDir temp;
  auto options = as_the_agent_starts_it();
  options.chromium_args = {fmt::format(
      "--host-resolver-rules=MAP accounts.google.com ~NOTFOUND, MAP * 127.0.0.1:{}, EXCLUDE 127.0.0.1",
      elsewhere.port())};
  run_on_runtime([&]() -> asio::awaitable<void> {
    auto browser = co_await browser::launch(options);
    CO_ASSERT_TRUE(browser.has_value());
    auto rc = run_control();
    const auto hosts = page::allowed_hosts(server.url("/"), std::vector<std::string>());
    auto work = co_await page::open(*browser, kSize, hosts, rc, patient_page_timings());
    CO_ASSERT_TRUE(work.has_value());
    EXPECT_EQ(op_text(co_await page::navigate(*work, server.url("/work.html"))), "ok");
    EXPECT_TRUE(co_await eventually_async([&] { return server.count("/data.json") == 1; }));
    // The browser's own services start within a second or two of its start.
    co_await async::sleep_for(2s);
    co_await page::close(*work);
    co_await browser::close(std::move(*browser));
    EXPECT_FALSE(rc->failure().has_value());
  });
  EXPECT_EQ(server.count("/data.json"), 1u);
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{});
  EXPECT_EQ(elsewhere.seen(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qn
