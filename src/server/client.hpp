#pragma once
// The client of the server API under "/agent/v1/helper/": one ApiClient per
// process, shared by every task (copies share one connection pool). Each
// call is given the bearer token it must send; the client holds none.
//
// Requests run on libcurl easy handles on the blocking pool, so no run-time
// thread ever waits on the network; the handles share one connection cache,
// DNS cache and TLS session cache. At most max_in_flight exchanges run at
// once; a call beyond that waits its turn (first come, first served) before
// its time limits start, and the connection cache keeps that many open, so
// a burst of calls rides warm connections instead of opening one each. A
// call whose awaiting task is cancelled stops its transfer at the next
// progress tick.
//
// Trust: the system's roots plus the certificates of ca_cert (added to the
// store, never in place of it), read into one store the first time a
// connection needs it and shared by every connection of the client; host
// names are always verified. Identity:
// client_cert + client_key, presented when the server asks. Proxies come from
// ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY (each also in lower case,
// the lower-case one first), never for a server on this computer. Redirects are followed only within the origin
// of the request (same scheme, host and port), at most 10 in a row, so the
// token and the body never travel to another server. Plain http is allowed
// only for a server on this computer (server/plain_http.hpp), and goes only
// on a connection whose server end belongs to root or to this agent's user,
// judged on that connection, fresh or reused, after it is connected and
// before the first byte of each request (check_server_owner); a refused
// call fails like a failed connection. A server_url holding a user name or
// password is refused (it would show in every message). A server may
// echo what it was sent: the texts of an ApiError never hold the call's token
// nor any value the process protects.
//
// Answers are read within bounds: a 2xx body larger than its call takes
// (AnswerLimits of records.hpp) fails the call as soon as it is known to be
// (its Content-Length, or the byte past the bound), of a failed answer only
// the start is kept for its error text, and the bodies of calls without an
// answer record are dropped as they arrive. Once a large answer is done
// with, the freed memory is handed back to the system.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "core/error.hpp"
#include "core/mask.hpp"
#include "core/version.hpp"
#include "server/records.hpp"

namespace qn::server {

struct TlsFiles {
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  std::optional<std::filesystem::path> ca_cert;
};

// The fixed settings of the HTTP client; tests shorten the limits.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{120'000};
  int max_redirects = 10;
  // Exchanges in flight at once, and connections kept open for them.
  std::size_t max_in_flight = 8;
};

inline constexpr std::string_view kUserAgent = "quarnel-agent/" QN_VERSION;

// Added to the error of a server whose certificate no trusted CA vouches for.
inline constexpr std::string_view kUntrustedIssuerAdvice =
    "the server's certificate comes from a CA this agent does not trust: give that CA's certificate (PEM) as "
    "ca_cert in agent.toml (install writes it from --ca-cert), or to run and explore with --ca-cert or "
    "QUARNEL_CA_CERT";

// The error of every server call.
struct ApiError {
  enum class Kind : std::uint8_t { status, transport };
  Kind kind = Kind::transport;
  std::uint16_t status = 0;                       // Status
  std::string body;                               // Status: at most 500 bytes of UTF-8
  std::optional<std::chrono::seconds> retry_after;  // Status: saturated, never negative
  std::string text_;                              // Transport

  static ApiError transport(std::string text) {
    ApiError e;
    e.text_ = std::move(text);
    return e;
  }
  bool is_status() const noexcept { return kind == Kind::status; }
  // "HTTP {status}: {body}" or the transport text. How long to wait after
  // it is the caller's retry policy (service/timing.hpp).
  std::string text() const;
};

[[noreturn]] void throw_exception_from_error(const ApiError& e, const boost::source_location& loc);

// One evidence item of an upload: its part name (also its file name), media
// type and bytes.
struct EvidencePart {
  std::string part;
  std::string media_type;
  std::string data;
};

// One run report of an upload: its compact JSON form, and its evidence in
// the order its JSON form lists it.
struct UploadReport {
  std::string json;
  std::vector<EvidencePart> evidence;
};

class ApiClient {
 public:
  struct Impl;
  explicit ApiClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

namespace client {

// Endpoint paths.
inline constexpr std::string_view kEnrollPath = "/agent/v1/helper/enroll";
inline constexpr std::string_view kCheckinPath = "/agent/v1/helper/checkin";
inline constexpr std::string_view kConfigPath = "/agent/v1/helper/config";
inline constexpr std::string_view kExplorePollPath = "/agent/v1/helper/explore/poll";
inline constexpr std::string_view kExploreAnswersPath = "/agent/v1/helper/explore/answers";
inline constexpr std::string_view kResultsPath = "/agent/v1/helper/results";
inline constexpr std::string_view kUnpairPath = "/agent/v1/helper/unpair";

// Builds the client. Fails on the TLS files (texts of their own), on a
// server_url with a user name or password, and on plain http to a server
// that is not on this computer (check_plain_http). A server_url that does not parse is not
// refused here: every call then fails as "builder error".
Result<ApiClient> new_client(std::string_view server_url, const TlsFiles& tls, ClientOptions options = {});

// What a client has done so far, for tests and benchmarks.
struct Stats {
  std::size_t trust_store_loads = 0;   // times the system's roots and ca_cert were read
  std::size_t connections_opened = 0;  // connections the exchanges opened (redirect hops included)
};
Stats stats(const ApiClient& c);

// Retry-After as decimal seconds (white space around it allowed, one
// leading "+"); none for anything else, an HTTP date included. A value
// beyond what a duration holds saturates.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);
// The body of a failed answer as text: invalid UTF-8 replaced by U+FFFD,
// the token the call sent (`sent`) and every protected value masked
// (core/mask.hpp), cut at the last character boundary at or before 500 bytes.
std::string error_body_text(std::string_view bytes, const SecretValues& sent = {});

boost::asio::awaitable<Result<EnrollResponse, ApiError>> enroll(const ApiClient& c, std::string token, EnrollRequest request);
boost::asio::awaitable<Result<CheckinResponse, ApiError>> checkin(const ApiClient& c, std::string token,
                                                           CheckinRequest request);
// None when the server answers 403 (no configuration assigned).
boost::asio::awaitable<Result<std::optional<HelperConfig>, ApiError>> fetch_config(const ApiClient& c, std::string token);
boost::asio::awaitable<Result<ExplorePoll, ApiError>> explore_poll(const ApiClient& c, std::string token,
                                                            std::vector<UuidBytes> sessions, std::uint32_t capacity);
// Posts one exploration answer, its body already written
// (explore_answer_body of records.hpp): a task that may post one answer
// several times writes it once and drops its value.
boost::asio::awaitable<Result<void, ApiError>> explore_answer_text(const ApiClient& c, std::string token,
                                                            std::shared_ptr<const std::string> body);
// One multipart body: "results" (the reports as one JSON array) first, then
// each report's evidence in order. An item whose media type is not usable is
// sent as application/octet-stream (and logged) instead of failing the upload.
boost::asio::awaitable<Result<ResultsResponse, ApiError>> post_results(const ApiClient& c, std::string token,
                                                                std::vector<UploadReport> reports);
boost::asio::awaitable<Result<void, ApiError>> unpair(const ApiClient& c, std::string token);

// The multipart body of an upload and its boundary (exposed for tests).
struct Multipart {
  std::string boundary;
  std::string body;
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};
Multipart results_body(const std::vector<UploadReport>& reports);
// True when `media_type` is a usable media type ("type/subtype" of token
// characters with optional "; name=value" parameters, nothing that could
// break a header line).
bool is_media_type(std::string_view media_type);

}  // namespace client

}  // namespace qn::server
