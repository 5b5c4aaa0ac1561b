/*
 * Runs two in-process servers on loopback for tests: an HTTP or HTTPS server that plays the agent
 * API, and a forwarding proxy that connects only to 127.0.0.1. Each keeps its state in an Impl
 * whose io_context is run by one thread of its own; tests reach that state from other threads
 * under a mutex, and touch timers only by posting to the server's thread. A request is read,
 * answered from a queued reply or else from the built-in API, recorded, and only then delayed,
 * held or written, so a test can wait for it while its reply is outstanding. The remaining
 * functions turn a request and its answer into log lines and into summaries of the accepted
 * reports, reading the same multipart form as the server.
 */
#include "support/fake_server/fake_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/tokens.hpp"

namespace qn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Gives two lowercase digits per byte, so the text is 2n characters long: random_hex(16) has 32.
std::string random_hex(std::size_t n) {
  std::vector<unsigned char> b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Takes 32 hex digits and overwrites two of them: index 12 holds the version (4) and index 16 the
// variant (8), which makes it a well-formed version 4 UUID. The dashes then split it 8-4-4-4-12.
std::string random_uuid() {
  std::string h = random_hex(16);
  h[12] = '4';
  h[16] = '8';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
std::string lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// Looked for anywhere in a path, not just at its start, so an API mounted under a prefix is found
// too: "/base/agent/v1/helper/checkin" gives the endpoint "checkin".
constexpr std::string_view kApi = "/agent/v1/helper/";

}  // namespace

// Compares exactly, and serve() stores names in lower case, so `name` must be lower case. With
// repeated headers the first wins. An absent header and an empty one both give an empty string;
// has_header() tells them apart.
std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

bool FakeRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return true;
  }
  return false;
}

// Walks the body from delimiter to delimiter and returns the parts that were complete. Malformed
// input raises no error: parsing stops there and the parts read so far are returned, none at all
// when the content type names no boundary.
std::vector<FormPart> parse_form(std::string_view content_type, std::string_view body) {
  std::vector<FormPart> out;
  const auto bpos = content_type.find("boundary=");
  if (bpos == std::string_view::npos) return out;
  std::string boundary(content_type.substr(bpos + 9));
  // A quoted boundary loses its quotes: for "abc" the closing quote is at index 4, so 3 characters
  // are taken from index 1.
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    // Two dashes straight after the delimiter mark the end of the form; a line break marks another
    // part, and anything else ends the parse.
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    FormPart part;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t line_start = 0;
    // After the last line, line_start becomes head.size() + 2, which ends the loop; the <= still
    // gives an empty head one harmless pass.
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      std::string_view line = head.substr(line_start, line_end - line_start);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string name = lower(std::string(line.substr(0, colon)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-type") part.content_type = std::string(value);
        if (name == "content-disposition") {
          auto param = [&](std::string_view key) -> std::optional<std::string> {
            // The leading "; " keeps a search for name from matching inside filename="...", whose
            // last letters are the same.
            const std::string k = "; " + std::string(key) + "=\"";
            const auto p = value.find(k);
            if (p == std::string_view::npos) return std::nullopt;
            const auto s = p + k.size();
            const auto e = value.find('"', s);
            return std::string(value.substr(s, e - s));
          };
          part.name = param("name").value_or("");
          // Stays unset when the parameter is missing, which is how report_lines() tells a file
          // from a plain field.
          part.filename = param("filename");
        }
      }
      line_start = line_end + 2;
    }
    const std::size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. Data that
    // itself ends in a line break therefore keeps its own: "x\r\n" followed by "\r\n--b" yields
    // "x\r\n".
    const std::size_t next = body.find("\r\n" + delim, data_start);
    // A part with no delimiter after it was cut short and is dropped.
    if (next == std::string_view::npos) break;
    part.data = std::string(body.substr(data_start, next - data_start));
    out.push_back(std::move(part));
    // Steps over the line break only, so that pos is again at the delimiter, as the top of the
    // loop expects.
    pos = next + 2;
  }
  return out;
}

// ---------------------------------------------------------------------------

struct FakeServer::Impl {
  FakeServerMode mode;
  // Every session, timer and accept runs on the single thread that runs this context, so
  // coroutines interleave only where they suspend.
  asio::io_context io;
  // Empty for plain HTTP, and session() picks its stream type by that. It is filled in before the
  // thread starts and not changed afterwards.
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;

  // Guards the mutable state below, which the server's thread and the test's threads share. It is
  // not recursive, and it is never held across a co_await.
  mutable std::mutex mu;
  // Notified after a request is recorded and after a failed handshake. A newly accepted connection
  // alone wakes nobody.
  mutable std::condition_variable cv;
  std::vector<FakeRequest> requests;
  bool keep_bodies = true;
  // Counts accepted connections, including those whose TLS handshake then fails; the count after
  // each accept is also that connection's number, from 1.
  std::size_t connections = 0;
  std::size_t failed_handshakes = 0;
  // Replies queued per path, without the query, each used once and in order.
  std::map<std::string, std::deque<FakeReply>> scripts;
  FakeReply fallback{404, {}, "{\"error\":\"not found\"}"};
  // Timers of replies marked to be held. They never expire by themselves; release_held() cancels
  // them.
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  std::string enrollment_token = std::string(server::kEnrollmentTokenPrefix) + random_hex(16);
  // Enrolling does not use a code up: the same one can enroll again.
  std::set<std::string> pairing_codes;
  // An unpaired token stays here with false, so it is still listed as issued but no longer
  // accepted.
  std::map<std::string, bool> tokens;  // token -> valid
  std::optional<std::string> artifact;
  std::optional<std::string> config;
  std::uint64_t next_checkin = 60;
  bool pending_approval = false;
  // Each entry is JSON text, put into the poll's answer as it is, without being parsed.
  std::deque<std::string> explore_queue;
  // Zero answers an empty poll at once; above zero it is the longest time such a poll waits.
  std::chrono::milliseconds long_poll{0};
  std::vector<std::shared_ptr<asio::steady_timer>> poll_waiters;
  FakeServer::Observer observer;  // under mu

  // Tells the observer, if any, of an answered request (outside the lock).
  void tell(const FakeRequest& request, int status, const std::string& body) {
    // The observer runs on a copy with the lock released, so it may call this server's own locking
    // methods without deadlock.
    FakeServer::Observer copy;
    {
      std::lock_guard<std::mutex> lock(mu);
      copy = observer;
    }
    if (copy) copy(request, status, body);
  }

  explicit Impl(FakeServerMode m) : mode(m) {}

  FakeReply json_reply(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }

  // The queued exploration requests as a poll's answer (called under mu).
  std::string poll_body() {
    // Empties the queue, so a request is handed out once. With a and b queued the body is
    // {"requests":[a,b]}; with nothing queued it is {"requests":[]}.
    std::string body = "{\"requests\":[";
    for (std::size_t i = 0; !explore_queue.empty(); ++i) {
      if (i) body += ',';
      body += explore_queue.front();
      explore_queue.pop_front();
    }
    body += "]}";
    return body;
  }

  // What the server answers (called under mu). An empty poll under long
  // polling sets *wait_for_requests: its body is made once requests come
  // or the long-poll time has passed.
  FakeReply answer(const FakeRequest& req, bool* wait_for_requests = nullptr) {
    // A queued reply comes before everything else, the token check included, and leaves the API's
    // state untouched. Once the path's queue is empty, requests to it get the built-in behaviour
    // again.
    auto script = scripts.find(req.path);
    if (script != scripts.end() && !script->second.empty()) {
      FakeReply r = std::move(script->second.front());
      script->second.pop_front();
      if (r.echo_authorization) {
        const std::string auth = req.header("authorization");
        constexpr std::string_view kMark = "{authorization}";
        // The search goes on behind the inserted value, so a header value that itself contains the
        // mark is not expanded again, which could loop forever.
        for (auto at = r.body.find(kMark); at != std::string::npos; at = r.body.find(kMark, at + auth.size())) {
          r.body.replace(at, kMark.size(), auth);
        }
      }
      return r;
    }
    const auto api = req.path.find(kApi);
    if (api == std::string::npos) return fallback;
    const std::string endpoint = req.path.substr(api + kApi.size());
    const std::string auth = req.header("authorization");
    // Without a "Bearer " header (7 characters) the token is empty.
    const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    const auto unauthorized = [&] { return json_reply(401, "{\"error\":\"unauthorized\"}"); };
    if (endpoint == "enroll" && req.method == "POST") {
      // Enrolling is checked ahead of the other endpoints because it is the one call made without
      // a runner token. It takes the enrollment token or a known pairing code.
      if (token != enrollment_token && !pairing_codes.count(token)) return unauthorized();
      const std::string runner = std::string(server::kRunnerTokenPrefix) + random_hex(24);
      tokens[runner] = true;
      nlohmann::ordered_json o;
      o["instance_id"] = random_uuid();
      o["token"] = runner;
      o["pending_approval"] = pending_approval;
      return json_reply(200, o.dump());
    }
    auto t = tokens.find(token);
    // From here on a valid runner token is needed, so an unknown endpoint called without one gets
    // 401 and not the fallback.
    if (t == tokens.end() || !t->second) return unauthorized();
    if (endpoint == "checkin" && req.method == "POST") {
      nlohmann::ordered_json o;
      // With no artifact assigned the key is still sent, with the value null.
      o["desired_artifact"] = artifact ? nlohmann::ordered_json(*artifact) : nlohmann::ordered_json(nullptr);
      o["next_checkin_s"] = next_checkin;
      return json_reply(200, o.dump());
    }
    if (endpoint == "config" && req.method == "GET") {
      if (!config) return json_reply(403, "{\"error\":\"no configuration assigned\"}");
      return json_reply(200, *config);
    }
    if (endpoint == "explore/poll" && req.method == "POST") {
      // A caller that passes no wait_for_requests gets the empty list at once, whatever the
      // long-poll time.
      if (explore_queue.empty() && long_poll.count() > 0 && wait_for_requests) {
        *wait_for_requests = true;
        // This body is a placeholder; serve() replaces it with poll_body() once the wait is over.
        return json_reply(200, "");
      }
      return json_reply(200, poll_body());
    }
    if (endpoint == "explore/answers" && req.method == "POST") return json_reply(202, "");
    if (endpoint == "results" && req.method == "POST") {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& part : parse_form(req.header("content-type"), req.body)) {
        if (part.name != "results") continue;
        // With exceptions turned off, bad JSON gives a discarded value, which is not an array and
        // so ends in the 400 below.
        auto reports = nlohmann::json::parse(part.data, nullptr, false);
        if (!reports.is_array()) return json_reply(400, "{\"error\":\"results is not an array\"}");
        for (const auto& r : reports) {
          // A report that is not an object or has no run_id gets no entry, so there can be fewer
          // items than reports.
          if (r.is_object() && r.contains("run_id")) items.push_back({{"run_id", r["run_id"]}, {"status", "accepted"}});
        }
        // Answers from the first part named "results"; later parts of that name are not read.
        return json_reply(200, nlohmann::json{{"items", items}}.dump());
      }
      return json_reply(400, "{\"error\":\"no results part\"}");
    }
    if (endpoint == "unpair" && req.method == "POST") {
      // The entry is marked and not erased: the next call with this token gets 401, while
      // issued_tokens() still lists it.
      t->second = false;
      FakeReply r = json_reply(204, "");
      return r;
    }
    return fallback;
  }

  // Serves one connection until the peer closes it, an error occurs, or keep-alive ends. The
  // stream belongs to session(), whose frame outlives this coroutine because it awaits it.
  template <class Stream>
  awaitable<void> serve(Stream& stream, std::size_t conn) {
    // Lives outside the loop because a read may take in the start of the next request, which must
    // still be there on the next pass.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles a single message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      // 512 << 20 is 512 MiB. Beast's default limit for a request body is 1 MiB, which larger
      // uploads would exceed.
      parser.body_limit(std::uint64_t{512} << 20);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      auto& req = parser.get();
      FakeRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      std::string path = rec.target;
      if (path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0) {
        const auto slash = path.find('/', path.find("://") + 3);
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
      rec.path = path.substr(0, path.find('?'));
      for (const auto& f : req) rec.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
      rec.body = req.body();
      rec.connection = conn;
      rec.received = std::chrono::steady_clock::now();
      FakeReply reply;
      std::shared_ptr<asio::steady_timer> hold;
      std::shared_ptr<asio::steady_timer> poll_wait;
      {
        // Answering, joining the poll waiters and recording share one lock. A request queued from
        // another thread is thus either seen by answer() or finds this poll's timer in the list;
        // none can slip in between.
        std::lock_guard<std::mutex> lock(mu);
        bool wait_for_requests = false;
        reply = answer(rec, &wait_for_requests);
        if (wait_for_requests) {
          poll_wait = std::make_shared<asio::steady_timer>(io, long_poll);
          poll_waiters.push_back(poll_wait);
        }
        requests.push_back(rec);
        // Clears the stored copy only; rec keeps its body for the observer.
        if (!keep_bodies) requests.back().body.clear();
        if (reply.hold) {
          // An expiry at the largest time point means the wait ends only by cancel().
          hold = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
          held.push_back(hold);
        }
      }
      cv.notify_all();
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      if (hold) co_await hold->async_wait(asio::redirect_error(use_awaitable, ec));
      // A waiting poll carries neither a delay nor a hold, so nothing suspends between the
      // registration above and this wait. A cancel posted meanwhile runs after the wait has begun
      // and is not lost.
      if (poll_wait) {
        co_await poll_wait->async_wait(asio::redirect_error(use_awaitable, ec));
        std::lock_guard<std::mutex> lock(mu);
        std::erase(poll_waiters, poll_wait);
        // Runs the same way whether the timer was cancelled or ran out. Should several polls wake
        // together, the first takes the whole queue and the others answer with an empty list.
        reply.body = poll_body();
      }
      if (reply.close_without_reply) {
        // Status 0 stands for no answer; status_text() puts it into words.
        tell(rec, 0, "");
        co_return;
      }
      // The observer is told before the write, so it hears of answers that then fail to reach the
      // client. It runs on the server's thread, and every connection waits while it does.
      tell(rec, reply.status, reply.body);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::server, "quarnel-fake");
      bool has_type = false;
      for (const auto& [k, v] : reply.headers) {
        // Inserts rather than sets, so a scripted header given twice is sent twice.
        res.insert(k, v);
        if (lower(k) == "content-type") has_type = true;
      }
      // The reply's default type applies only when there is a body and the script named no type of
      // its own.
      if (!has_type && !reply.body.empty()) res.set(http::field::content_type, reply.content_type);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      if (reply.chunked) {
        // A chunked reply carries no content-length; otherwise prepare_payload() sets it from the
        // body.
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
      if (ec || !res.keep_alive()) co_return;
    }
  }

  // Owns the socket and its stream for the life of the connection. Under TLS the handshake comes
  // first, and a failed one is counted but leaves no recorded request.
  awaitable<void> session(tcp::socket socket, std::size_t conn) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream, conn);
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++failed_handshakes;
      }
      cv.notify_all();
      co_return;
    }
    co_await serve(stream, conn);
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      // An error from accept ends the loop for good; no later connection is taken.
      if (ec) co_return;
      std::size_t conn = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        conn = ++connections;
      }
      // Detached, so the loop goes straight back to accepting and slow or held sessions don't
      // block new ones.
      asio::co_spawn(io, session(std::move(socket), conn), asio::detached);
    }
  }
};

// Sets up TLS, binds and listens, and starts the thread last, so that thread sees a finished Impl.
// Clients can connect as soon as this returns, since the socket already listens. `pki` may be null
// in plain HTTP mode only.
FakeServer::FakeServer(FakeServerMode mode, const Pki* pki, std::uint16_t port) : impl_(std::make_shared<Impl>(mode)) {
  if (mode != FakeServerMode::http) {
    if (!pki) throw std::invalid_argument("a TLS fake server needs a PKI");
    impl_->tls.emplace(asio::ssl::context::tls_server);
    auto& ctx = *impl_->tls;
    // The certificate with the right host is the default; it also serves the client-certificate
    // mode.
    std::filesystem::path cert = pki->server_cert, key = pki->server_key;
    if (mode == FakeServerMode::https_wrong_host) {
      cert = pki->wrong_host_cert;
      key = pki->wrong_host_key;
    } else if (mode == FakeServerMode::https_untrusted) {
      cert = pki->untrusted_cert;
      key = pki->untrusted_key;
    }
    ctx.use_certificate_chain_file(cert.string());
    ctx.use_private_key_file(key.string(), asio::ssl::context::pem);
    if (mode == FakeServerMode::https_client_cert) {
      ctx.load_verify_file(pki->ca_cert.string());
      // verify_peer alone would let in a client that sends no certificate; the second flag makes
      // that fail the handshake.
      ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }
  // With port 0 the system picks a free one, which port() then reports.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  // Lets a server be started on a fixed port that an earlier one has just left.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // A plain pointer is enough, as the destructor joins the thread before it lets go of the Impl.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeServer::~FakeServer() {
  // Suspended sessions end with the io_context, inside the Impl.
  impl_->io.stop();
  // The join must come before the reset: until run() has returned, the thread may still be using
  // the Impl.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();
}

std::uint16_t FakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->mode == FakeServerMode::http ? "http" : "https", port());
}

// `path` must be the path without its query, since that is what answer() looks up. Replies to one
// path add up; they do not replace each other.
void FakeServer::push(std::string path, FakeReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[std::move(path)].push_back(std::move(reply));
}

void FakeServer::set_fallback(FakeReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

void FakeServer::release_held() {
  std::vector<std::shared_ptr<asio::steady_timer>> held;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Swapping leaves an empty list, so this releases the replies held so far and any later one is
    // held afresh.
    held.swap(impl_->held);
  }
  // Timers are not safe to use from two threads, so the cancel runs on the server's. The lambda's
  // shared pointers keep them alive until then.
  asio::post(impl_->io, [held] {
    for (auto& t : held) t->cancel();
  });
}

std::string FakeServer::enrollment_token() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->enrollment_token;
}

void FakeServer::add_pairing_code(std::string code) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pairing_codes.insert(std::move(code));
}

// Replaces both values together. Without a configuration the config endpoint answers 403; without
// an artifact the check-in reports null. The two are not checked against each other.
void FakeServer::assign_config(std::optional<std::string> artifact, std::optional<std::string> config_json) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->artifact = std::move(artifact);
  impl_->config = std::move(config_json);
}

void FakeServer::set_next_checkin(std::uint64_t seconds) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->next_checkin = seconds;
}

void FakeServer::set_pending_approval(bool pending) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pending_approval = pending;
}

// Applies to polls that arrive later; one already waiting keeps the time it started with.
void FakeServer::set_explore_long_poll(std::chrono::milliseconds hold) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->long_poll = hold;
}

// Gives the bodies in order of arrival. Those recorded while keep_request_bodies(false) was in
// force are empty.
std::vector<std::string> FakeServer::explore_answers() const {
  std::vector<std::string> out;
  for (const auto& r : requests())
    if (r.path == "/agent/v1/helper/explore/answers") out.push_back(r.body);
  return out;
}

// Returns the whole body of the first matching request, which may hold other answers as well, or
// nothing on timeout. An answer that has already arrived is found without waiting.
std::optional<std::string> FakeServer::wait_for_explore_answer(std::string_view request_id,
                                                               std::chrono::milliseconds timeout) const {
  // A plain text match: it needs the compact form "id":"x", with no space after the colon.
  const std::string needle = fmt::format("\"id\":\"{}\"", request_id);
  std::unique_lock<std::mutex> lock(impl_->mu);
  std::optional<std::string> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& r : impl_->requests) {
      if (r.path == "/agent/v1/helper/explore/answers" && r.body.find(needle) != std::string::npos) {
        found = r.body;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeServer::queue_explore_request(std::string request_json) {
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->explore_queue.push_back(std::move(request_json));
    // Copied, not taken: each waiting poll removes its own timer when it wakes.
    waiters = impl_->poll_waiters;
  }
  // A held poll answers now (timers are touched on the server's thread only).
  asio::post(impl_->io, [waiters] {
    for (auto& t : waiters) t->cancel();
  });
}

// Includes tokens that were unpaired since. The order is that of the map, by token text, not of
// issue.
std::vector<std::string> FakeServer::issued_tokens() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [t, ok] : impl_->tokens) out.push_back(t);
  return out;
}

bool FakeServer::token_valid(std::string_view token) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->tokens.find(std::string(token));
  return it != impl_->tokens.end() && it->second;
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

// `n` counts from 1 over all requests since the start, and the n-th one is returned even if more
// have come: waiting for 3 with five recorded gives the third at once.
std::optional<FakeRequest> FakeServer::wait_for_request(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; })) return std::nullopt;
  return impl_->requests[n - 1];
}

// Affects requests recorded from now on; bodies already stored stay.
void FakeServer::keep_request_bodies(bool keep) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->keep_bodies = keep;
}

void FakeServer::observe(Observer observer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->observer = std::move(observer);
}

std::size_t FakeServer::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

std::size_t FakeServer::failed_handshakes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->failed_handshakes;
}

bool FakeServer::wait_for_failed_handshakes(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->failed_handshakes >= n; });
}

// ---------------------------------------------------------------------------
// The lines of the request log

namespace {

// The kind of the bearer token of a request, never its value.
std::string credential(const FakeRequest& request) {
  // Goes by the prefix alone, so a token this server never issued is still named by its kind.
  const std::string auth = request.header("authorization");
  if (auth.rfind("Bearer ", 0) != 0) return "no token";
  const std::string token = auth.substr(7);
  if (token.rfind(server::kEnrollmentTokenPrefix, 0) == 0) return "an enrollment token";
  if (token.rfind(server::kRunnerTokenPrefix, 0) == 0) return "a runner token";
  if (token.rfind("qpc_", 0) == 0) return "a pairing code";
  return "an unknown token";
}

// A value the agent sent, on one line: a text quoted as JSON (its first
// `max` bytes), anything else as compact JSON.
std::string shown(const nlohmann::json& value, std::size_t max = 200) {
  // Bytes that are not valid UTF-8 are replaced instead of making dump() throw. This also covers
  // the string case below, where the cut at `max` can split a character.
  if (!value.is_string()) return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, max);
  std::string text = value.get<std::string>();
  if (text.size() > max) text = text.substr(0, max) + "...";
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string status_text(int status) { return status == 0 ? "closed without an answer" : std::to_string(status); }

// Gives one line per report and a closing line with the totals, or a single line when the reports
// cannot be read.
std::vector<std::string> report_lines(const FakeRequest& request, int status) {
  std::vector<std::string> lines;
  const auto parts = parse_form(request.header("content-type"), request.body);
  std::size_t files = 0;
  const FormPart* results = nullptr;
  for (const auto& part : parts) {
    // The first part named "results" holds the reports and is not counted as evidence, even if it
    // has a filename.
    if (part.name == "results" && results == nullptr) {
      results = &part;
    } else if (part.filename) {
      ++files;
    }
  }
  // A missing part gives a null value, which fails the array test just as bad JSON does.
  const auto reports = results ? nlohmann::json::parse(results->data, nullptr, false) : nlohmann::json();
  if (!reports.is_array()) return {fmt::format("results: no reports could be read ({})", status_text(status))};
  for (const auto& r : reports) {
    if (!r.is_object()) continue;
    std::string line = fmt::format("report: {} {}", shown(r.value("journey", nlohmann::json("?"))),
                                   r.value("result", std::string("?")));
    // A negative, fractional or non-numeric duration is left out of the line.
    if (const auto d = r.find("duration_ms"); d != r.end() && d->is_number_unsigned()) {
      line += fmt::format(" in {} ms", d->get<std::uint64_t>());
    }
    if (const auto m = r.find("message"); m != r.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
      line += ": " + shown(*m);
    }
    lines.push_back(std::move(line));
  }
  // The totals line is formatted before it is added, so lines.size() still counts reports alone.
  lines.push_back(fmt::format("results: {}, {} of evidence ({})", plural(lines.size(), "report", "reports"),
                              plural(files, "file", "files"), status_text(status)));
  return lines;
}

}  // namespace

// Matches the reports of a results request with the verdicts of its answer by run_id, and gives
// one compact JSON text per accepted report. Another endpoint or method, a status outside 200 to
// 299 or an unreadable answer gives an empty list.
std::vector<std::string> accepted_report_summaries(const FakeRequest& request, int status, std::string_view answer) {
  const auto api = request.path.find(kApi);
  if (api == std::string::npos || request.path.substr(api + kApi.size()) != "results" || request.method != "POST") {
    return {};
  }
  if (status < 200 || status > 299) return {};
  // The run_ids the answer accepted.
  std::set<std::string> accepted;
  const auto verdicts = nlohmann::json::parse(answer, nullptr, false);
  if (!verdicts.is_object()) return {};
  const auto items = verdicts.find("items");
  if (items == verdicts.end() || !items->is_array()) return {};
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    const auto id = item.find("run_id");
    const auto verdict = item.find("status");
    if (id == item.end() || !id->is_string() || verdict == item.end() || !verdict->is_string()) continue;
    // Any status text except "rejected" counts as accepted.
    if (verdict->get_ref<const std::string&>() == "rejected") continue;
    accepted.insert(lower(id->get<std::string>()));  // a UUID in either case
  }
  std::vector<std::string> out;
  for (const auto& part : parse_form(request.header("content-type"), request.body)) {
    if (part.name != "results") continue;
    const auto reports = nlohmann::ordered_json::parse(part.data, nullptr, false);
    if (!reports.is_array()) break;
    for (const auto& r : reports) {
      if (!r.is_object()) continue;
      const auto id = r.find("run_id");
      // Both sides are in lower case, so a server that echoes the id in another case still
      // matches.
      if (id == r.end() || !id->is_string() || !accepted.count(lower(id->get<std::string>()))) continue;
      nlohmann::ordered_json kept = nlohmann::ordered_json::object();
      // A fixed list, so a report's message and other fields are left out. The output follows this
      // order, not the sender's, and skips absent keys.
      for (const char* key : {"run_id", "journey", "result", "started_at", "duration_ms", "skipped_since_last"}) {
        if (const auto it = r.find(key); it != r.end()) kept[key] = *it;
      }
      out.push_back(kept.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // Only the first results part counts, as in the server's own answer.
    break;
  }
  return out;
}

// Words the log lines by endpoint, from both the request and its answer. Bodies that are not JSON
// parse to discarded values, so their details are simply missing and the line is still made.
std::vector<std::string> describe_request(const FakeRequest& request, int status, std::string_view body) {
  const auto api = request.path.find(kApi);
  const std::string endpoint = api == std::string::npos ? std::string() : request.path.substr(api + kApi.size());
  const auto sent = nlohmann::json::parse(request.body, nullptr, false);
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  const std::string code = status_text(status);
  if (endpoint == "enroll") {
    std::string facts;
    if (sent.is_object()) {
      facts = fmt::format(", host {}, version {}", shown(sent.value("hostname", nlohmann::json(""))),
                          shown(sent.value("version", nlohmann::json(""))));
    }
    std::string runner;
    if (answer.is_object() && answer.contains("instance_id")) runner = fmt::format(": runner {}", shown(answer["instance_id"]));
    return {fmt::format("enroll with {}{} ({}){}", credential(request), facts, code, runner)};
  }
  if (endpoint == "checkin") {
    std::string facts;
    if (sent.is_object()) {
      facts = fmt::format(": health {}, applied {}", shown(sent.value("health", nlohmann::json(""))),
                          shown(sent.value("applied_artifact", nlohmann::json(nullptr))));
      if (const auto m = sent.find("message"); m != sent.end() && m->is_string()) facts += ", message " + shown(*m);
      if (const auto e = sent.find("explore"); e != sent.end() && e->is_object())
        facts += fmt::format(", {} exploration sessions", e->value("sessions", 0));
    }
    std::string desired;
    if (answer.is_object() && answer.contains("desired_artifact")) desired = ", desired " + shown(answer["desired_artifact"]);
    return {fmt::format("check-in{} ({}{})", facts, code, desired)};
  }
  if (endpoint == "config") {
    if (answer.is_object() && answer.contains("journeys") && answer["journeys"].is_array()) {
      // Only the number of secrets goes into the log, not their names or values.
      std::size_t secrets = 0;
      if (const auto s = answer.find("secrets"); s != answer.end() && s->is_object()) secrets = s->size();
      return {fmt::format("config: revision {}, {}, {} ({})", answer.value("revision", 0),
                          plural(answer["journeys"].size(), "journey", "journeys"),
                          plural(secrets, "secret", "secrets"), code)};
    }
    return {fmt::format("config ({})", code)};
  }
  if (endpoint == "explore/poll") {
    std::size_t handed = 0;
    // Counted from the answer, as polling has already emptied the queue.
    if (answer.is_object() && answer.contains("requests") && answer["requests"].is_array()) handed = answer["requests"].size();
    if (handed == 0) return {fmt::format("explore poll: no requests ({})", code)};
    return {fmt::format("explore poll: {} handed out ({})", plural(handed, "request", "requests"), code)};
  }
  // Shows the body whole, without shortening it and without the status.
  if (endpoint == "explore/answers") return {fmt::format("answer: {}", request.body)};
  if (endpoint == "results") return report_lines(request, status);
  if (endpoint == "unpair") return {fmt::format("unpair with {} ({})", credential(request), code)};
  return {fmt::format("{} {} ({})", request.method, request.path, code)};
}

// Passes a new line on and only counts a line equal to the one before. Adding A, A, A, B returns
// A, nothing, nothing, then "  (2 more like it)" and B.
std::vector<std::string> RepeatFolder::add(const std::string& line) {
  if (line == last_) {
    ++repeats_;
    return {};
  }
  std::vector<std::string> out = finish();
  out.push_back(line);
  last_ = line;
  return out;
}

// Must also be called after the last line, or a pending count is lost. The last line is
// remembered, so the same line added afterwards is still counted as a repeat.
std::vector<std::string> RepeatFolder::finish() {
  std::vector<std::string> out;
  if (repeats_ > 0) out.push_back(fmt::format("  ({} more like it)", repeats_));
  repeats_ = 0;
  return out;
}

// ---------------------------------------------------------------------------
// ConnectProxy

struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards `lines`, which the proxy's thread writes and request_lines() reads.
  mutable std::mutex mu;
  std::vector<std::string> lines;

  // Copies one direction of a connection until it ends. Two pumps share the same pair of sockets,
  // so shared ownership keeps both open until the second has finished.
  static awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignore;
    // Closes the sending side only: the peer learns that this direction has ended while the other
    // may still carry data.
    to->shutdown(tcp::socket::shutdown_send, ignore);
  }

  awaitable<void> session(std::shared_ptr<tcp::socket> client) {
    std::string head;
    boost::system::error_code ec;
    // May read past the blank line, so `head` can also hold the first bytes of a body or of the
    // tunnel.
    co_await asio::async_read_until(*client, asio::dynamic_buffer(head), "\r\n\r\n",
                                    asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before any check, so refused and malformed requests are listed too.
      lines.push_back(line);
    }
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    // When there is no first space, sp1 + 1 wraps to 0 and the second search fails as well; both
    // cases end here.
    if (sp1 == std::string::npos || sp2 == std::string::npos) co_return;
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string authority;
    if (method == "CONNECT") {
      authority = target;
    } else if (target.rfind("http://", 0) == 0) {
      authority = target.substr(7, target.find('/', 7) - 7);
    } else {
      co_return;
    }
    const auto colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    // ".localhost" is 10 characters long, and the size test demands something in front of it:
    // "a.localhost" passes, ".localhost" does not.
    const bool local_name = host == "localhost" ||
                            (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
    if (host != "127.0.0.1" && !local_name) {
      const std::string refuse = "HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(refuse), asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
    co_await upstream->async_connect(ep, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      const std::string bad = "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(bad), asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    if (method == "CONNECT") {
      // Must be written before the pumps start, or bytes from upstream could reach the client
      // ahead of it.
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(ok), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      // Bytes the client sent after the head belong to the tunnel.
      const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
      if (!rest.empty()) co_await asio::async_write(*upstream, asio::buffer(rest), asio::redirect_error(use_awaitable, ec));
    } else {
      // Forwards the head unchanged, full URL included, with any body bytes already read. After
      // this the connection is a plain byte pipe, so further requests on it are neither checked
      // nor recorded.
      co_await asio::async_write(*upstream, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
    }
    if (ec) co_return;
    // One direction runs on its own and the other in this coroutine, so both move at once and
    // neither has to wait for the other to end.
    asio::co_spawn(io, pump(upstream, client), asio::detached);
    co_await pump(client, upstream);
  }

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(io);
      co_await acceptor.async_accept(*socket, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, session(socket), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose, so several proxies can run side by side.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  // Stop, join, then reset: the thread must be out of run() before the Impl it points to is
  // destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_.reset();
}

std::uint16_t ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string ConnectProxy::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

// Returns a copy in the order the request heads were read, one line per client connection.
std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines;
}

}  // namespace qn::testing
