#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that load pages in a real
// browser: fixed pages by path, or a handler that builds each answer. Every
// request is recorded (method, target, Host header), so a test can check
// what reached the server and what did not. It runs on threads of its own
// and stops in its destructor. Boost.Beast stays in the .cpp.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::testing {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string host;    // the Host header
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  struct Response {
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Waited before the answer is sent.
    std::chrono::milliseconds delay{0};
  };

  // Builds the answer of a request that no fixed page serves; none gives 404.
  using Handler = std::function<std::optional<Response>(const Request&)>;

  HttpServer();
  explicit HttpServer(Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Serves `response` for requests whose path (the target without its query) is `path`.
  void page(std::string path, Response response);
  // A text/html page.
  void page(std::string path, std::string html) { page(std::move(path), Response{200, "text/html; charset=utf-8", std::move(html), {}, {}}); }

  unsigned short port() const;
  // "http://{host}:{port}{path}".
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // Every request so far, in arrival order.
  std::vector<Request> requests() const;
  // How many requests had this path.
  std::size_t count(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn::testing
