/*
 * Runs a small HTTP server over blocking Beast reads and writes. One thread runs the io_context,
 * which accepts connections, and each connection gets a worker thread that reads a request, finds
 * its answer and writes it, in turn, until the connection ends. The page table, the request record
 * and the worker and socket lists are shared with the test's own threads under one mutex. The
 * destructor shuts the sockets down to unblock the workers, joins them, and then ends the
 * accepting thread.
 */
#include "support/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <mutex>
#include <thread>

namespace qn::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct HttpServer::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;
  Handler handler;

  mutable std::mutex mu;
  std::map<std::string, Response> pages;
  std::vector<Request> seen;
  std::vector<std::thread> workers;
  // serve() shuts its socket down without closing it, and the entry stays here, so the descriptor
  // number is not reused before the destructor's shutdown.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;
  bool stopping = false;

  std::optional<Response> answer(const Request& request) {
    // Without a '?', find() gives npos and the whole target is kept; "/a?x=1" looks up "/a".
    auto path = request.target.substr(0, request.target.find('?'));
    {
      std::lock_guard lock(mu);
      seen.push_back(request);
      auto it = pages.find(path);
      if (it != pages.end()) return it->second;
    }
    // Called after the lock is released, so a handler may call page() or requests(). Handlers of
    // different connections can run at the same time.
    return handler ? handler(request) : std::nullopt;
  }

  // One connection: requests answered in turn until the client closes.
  void serve(std::shared_ptr<asio::ip::tcp::socket> socket) {
    // Kept across requests: bytes read past the end of one request are the start of the next.
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request<http::string_body> req;
      http::read(*socket, buffer, req, ec);
      if (ec) break;
      Request request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header sent twice keeps its last value.
        request.headers[name] = std::string(field.value());
      }
      request.host = request.headers["host"];
      request.body = req.body();
      auto found = answer(request);
      Response response = found ? *found : Response{404, "text/plain", "not found", {}, {}};
      if (response.delay.count() > 0) std::this_thread::sleep_for(response.delay);
      http::response<http::string_body> res{static_cast<http::status>(response.status), req.version()};
      res.set(http::field::content_type, response.content_type);
      res.set(http::field::cache_control, "no-store");
      // set() replaces, so these can override the two defaults above, and the last of several with
      // one name stays.
      for (const auto& [k, v] : response.headers) res.set(k, v);
      res.keep_alive(req.keep_alive());
      res.body() = response.body;
      // Sets Content-Length from the body, so it must come after the body is in place.
      res.prepare_payload();
      http::write(*socket, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    ::shutdown(socket->native_handle(), SHUT_RDWR);
  }

  void accept_loop() {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    acceptor.async_accept(*socket, [this, socket](boost::system::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(mu);
        // Tested under the lock that adds the worker: a connection is either listed for the
        // destructor to join or dropped. A thread left joinable would terminate the process.
        if (stopping) return;
        sockets.push_back(socket);
        workers.emplace_back([this, socket] { serve(socket); });
      }
      accept_loop();
    });
  }
};

HttpServer::HttpServer() : HttpServer(Handler{}) {}

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Queued before the thread starts, as run() returns at once when it has no work.
  impl_->accept_loop();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  // Closed on the thread that uses the acceptor; the pending accept then completes with an error
  // and the loop ends.
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Ends the blocking reads of the connection threads.
    for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    // Moved out and joined without the lock, which a worker in answer() may still need.
    workers = std::move(impl_->workers);
  }
  for (auto& w : workers) w.join();
  impl_->io.stop();
  impl_->thread.join();
}

void HttpServer::page(std::string path, Response response) {
  std::lock_guard lock(impl_->mu);
  impl_->pages[std::move(path)] = std::move(response);
}

unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::url(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::size_t HttpServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->seen)
    if (std::string_view(r.target).substr(0, r.target.find('?')) == path) ++n;
  return n;
}

}  // namespace qn::testing
