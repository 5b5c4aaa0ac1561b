#pragma once
// A fake of the product's server for tests and for trying the agent by hand:
// the runner API under "/agent/v1/helper/" on 127.0.0.1 (port 0: a free
// port), over plain http or TLS with the certificates of a test PKI.
//
// It behaves as the server would by default: it issues runner tokens (with
// the runner prefix) to an enrollment with its enrollment token or a pairing
// code, accepts only issued runner tokens on the other endpoints (401
// otherwise), revokes a token at unpair, answers check-ins with the assigned
// artifact, serves the assigned configuration (403 when none), hands out
// queued exploration requests, and accepts every uploaded report. Tests may
// script the next answers of any path instead (status, headers, body, a
// delay, closing without an answer, or holding the answer until released).
// Every request is recorded.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_server/pki.hpp"

namespace qn::testing {

enum class FakeServerMode {
  http,               // plain TCP
  https,              // the test CA's certificate for 127.0.0.1
  https_client_cert,  // as https, and a client certificate from the test CA is required
  https_wrong_host,   // a certificate from the test CA for another host name
  https_untrusted,    // a certificate for 127.0.0.1 from a CA nobody trusts
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool close_without_reply = false;
  bool hold = false;  // answered only after release_held() (or never, when the server stops)
  // As a server that echoes what it was sent: each "{authorization}" of the
  // body stands for the request's Authorization header.
  bool echo_authorization = false;
  bool chunked = false;  // the body in chunks, without a Content-Length
};

struct FakeRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target's path, without query (an absolute-form target reduced to its path)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;
  std::size_t connection = 0;  // 1-based number of the connection it came on
  std::chrono::steady_clock::time_point received{};  // when the whole request had been read

  // The first header of that name (lower case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class FakeServer {
 public:
  // TLS modes need `pki`; it must outlive the server.
  explicit FakeServer(FakeServerMode mode = FakeServerMode::http, const Pki* pki = nullptr, std::uint16_t port = 0);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" or "https://127.0.0.1:{port}".
  std::string url() const;

  // Scripted answers: the next request whose path is `path` takes the first
  // reply queued for it.
  void push(std::string path, FakeReply reply);
  // The answer of requests no default or script serves (404 by default).
  void set_fallback(FakeReply reply);
  // Answers every held request now.
  void release_held();

  // Server-side state.
  std::string enrollment_token() const;
  void add_pairing_code(std::string code);
  // The configuration served by GET config (its JSON text) and the artifact
  // named at check-in; none serves 403 and a null artifact.
  void assign_config(std::optional<std::string> artifact, std::optional<std::string> config_json);
  void set_next_checkin(std::uint64_t seconds);
  void set_pending_approval(bool pending);
  // Queues one exploration request (a JSON object) for the next poll.
  void queue_explore_request(std::string request_json);
  // Long polling: a poll that finds no request waits up to `hold` for one
  // (0, the default, answers at once).
  void set_explore_long_poll(std::chrono::milliseconds hold);
  // The bodies of the exploration answers received, in order.
  std::vector<std::string> explore_answers() const;
  // The body of the first answer to the request `request_id` (hyphenated),
  // waiting up to `timeout` for it.
  std::optional<std::string> wait_for_explore_answer(std::string_view request_id,
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<std::string> issued_tokens() const;
  bool token_valid(std::string_view token) const;

  // Records.
  std::vector<FakeRequest> requests() const;
  // Whether the records keep each request's body (the default). A long run
  // by hand keeps only the rest: the observer still sees every body.
  void keep_request_bodies(bool keep);
  // The n-th request (1-based), waiting up to `timeout` for it.
  std::optional<FakeRequest> wait_for_request(std::size_t n,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Called on the server's thread for each request as it is answered, with
  // the status and body of the answer (status 0: closed without one).
  using Observer = std::function<void(const FakeRequest&, int status, const std::string& body)>;
  void observe(Observer observer);

  std::size_t connections() const;        // accepted TCP connections
  std::size_t failed_handshakes() const;  // TLS handshakes that failed
  // Waits until `n` handshakes have failed.
  bool wait_for_failed_handshakes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The first part named `name` of a multipart/form-data body, with its
// headers; none when it is not there. Used by the fake server and by tests.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};
std::vector<FormPart> parse_form(std::string_view content_type, std::string_view body);

// What a person trying the agent by hand is told of one request that was
// answered with `status` and `body`: one line for an enrollment, a
// check-in, a configuration, a poll, an exploration answer and an unpairing,
// and one line for each report of a results upload (its journey and result).
// Tokens and pairing codes are named by their kind, never shown, and of a
// configuration only its size is told, so no secret of it shows.
std::vector<std::string> describe_request(const FakeRequest& request, int status, std::string_view body);

// Of a results upload answered with `status` and `answer`, each report the
// answer accepted as one line of compact JSON with only its run_id,
// journey, result, started_at, duration_ms and skipped_since_last (none of
// its text: no output, message or steps). A report is accepted when the
// status is 2xx and an item of the answer names its run_id with a status
// other than "rejected", as the agent reads the answer; a rejected report,
// one no item names and every report of a failed upload give nothing, and
// so does any other request.
std::vector<std::string> accepted_report_summaries(const FakeRequest& request, int status, std::string_view answer);

// Lines for a console where the same line may come again and again (the
// polls of an idle agent): a line equal to the one before is held back and
// counted, and the count is told, as "  (N more like it)", before the next
// other line or at the end.
class RepeatFolder {
 public:
  // The lines to print now for `line`.
  std::vector<std::string> add(const std::string& line);
  // The count still held back, if any.
  std::vector<std::string> finish();

 private:
  std::string last_;
  std::size_t repeats_ = 0;
};

// A minimal HTTP proxy on 127.0.0.1: CONNECT tunnels and absolute-form
// requests, to loopback targets only (127.0.0.1, localhost and the names
// under .localhost, all taken to 127.0.0.1). Records each request line.
class ConnectProxy {
 public:
  ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  ~ConnectProxy();
  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:{port}"
  std::vector<std::string> request_lines() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qn::testing
