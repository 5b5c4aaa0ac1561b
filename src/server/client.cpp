#include "server/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/async/pool.hpp"
#include "core/async/sync.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/trim.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "core/memory.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "platform/trusted_file.hpp"
#include "server/curl_lib.hpp"
#include "server/plain_http.hpp"
#include "server/tokens.hpp"

namespace qn::server {

// ---------------------------------------------------------------------------
// ApiError

std::string ApiError::text() const {
  if (kind == Kind::status) return fmt::format("HTTP {}: {}", status, body);
  return text_;
}

void throw_exception_from_error(const ApiError& e, const boost::source_location&) {
  throw std::runtime_error(e.text());
}

namespace {

constexpr std::string_view kTarget = "server";

// ---------------------------------------------------------------------------
// OpenSSL objects with owners.

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

struct PemSection {
  std::string label;
  std::string der;
  bool malformed = false;
};

// The PEM sections of a text, in order. A section without its END line or
// whose body is not base64 is marked malformed.
std::vector<PemSection> pem_sections(std::string_view text) {
  std::vector<PemSection> out;
  std::size_t pos = 0;
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (;;) {
    const std::size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    const std::size_t label_start = b + kBegin.size();
    const std::size_t label_end = text.find("-----", label_start);
    PemSection s;
    if (label_end == std::string_view::npos || text.substr(label_start, label_end - label_start).find('\n') !=
                                                   std::string_view::npos) {
      s.malformed = true;
      out.push_back(std::move(s));
      break;
    }
    s.label = std::string(text.substr(label_start, label_end - label_start));
    const std::size_t body_start = label_end + 5;
    const std::string end_line = "-----END " + s.label + "-----";
    const std::size_t e = text.find(end_line, body_start);
    if (e == std::string_view::npos) {
      s.malformed = true;
      out.push_back(std::move(s));
      break;
    }
    std::string b64;
    for (char c : text.substr(body_start, e - body_start)) {
      if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
      b64 += c;
    }
    auto der = base64_decode(b64);
    if (!der || der->empty()) {
      s.malformed = true;
    } else {
      s.der = std::move(*der);
    }
    out.push_back(std::move(s));
    pos = e + end_line.size();
  }
  return out;
}

X509Ptr x509_from_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) x.reset();
  return x;
}

// A server on this computer as the URL parser reads it: never reached
// through a proxy (whether plain http may reach it is check_plain_http's).
bool is_loopback_host(const url::Url& u) {
  if (!u.host) return false;
  switch (u.host->kind) {
    case url::HostKind::IPv4: return u.host->text.rfind("127.", 0) == 0;
    case url::HostKind::IPv6: return u.host->text == "[::1]";
    case url::HostKind::Domain: return u.host->text == "localhost";
    default: return false;
  }
}

std::uint16_t effective_port(const url::Url& u) {
  if (u.port) return *u.port;
  return url::default_port(u.scheme).value_or(0);
}

bool same_origin(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.hostname() == b.hostname() && effective_port(a) == effective_port(b);
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string first_env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = env_value(n);
    if (!v.empty()) return v;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// The client's shared state

struct ApiClient::Impl {
  std::string base;
  std::optional<url::Url> base_url;  // none when server_url does not parse
  ClientOptions options;
  std::string proxy;     // "" for none
  std::string no_proxy;  // as the environment gives it
  std::vector<X509Ptr> extra_roots;
  std::vector<X509Ptr> client_chain;  // client certificate first
  PkeyPtr client_key;
  // libcurl, loaded with the first client; when it cannot be, every call
  // fails with curl_error.
  const curl_lib::Api* curl = nullptr;
  std::string curl_error;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // The turns of the exchanges in flight (options.max_in_flight of them).
  std::unique_ptr<async::Semaphore> turns;
  // The trust store of every TLS connection of the client, made once when
  // the first one needs it; none when it cannot be (trust_error says why).
  std::once_flag trust_once;
  StorePtr trust;
  std::string trust_error;
  std::atomic<std::size_t> trust_loads{0};
  std::atomic<std::size_t> connections{0};

  Impl() {
    auto lib = curl_lib::api();
    if (!lib) {
      curl_error = lib.error().message;
      return;
    }
    curl = *lib;
    share = curl->share_init();
    curl->share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl->share_setopt(share, CURLSHOPT_USERDATA, this);
    curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    if (share) curl->share_cleanup(share);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // The client's trust store: the system's roots (the bundle and folder
  // libcurl was built to read) and the extra roots beside them. Read once:
  // parsing the system's bundle costs far more than a handshake, and
  // libcurl would do it for every connection.
  Result<X509_STORE*> trust_store() {
    std::call_once(trust_once, [this] { load_trust(); });
    if (!trust) return make_error(trust_error);
    return trust.get();
  }

  void load_trust() {
    ++trust_loads;
    std::string file, dir;
    if (CURL* h = curl->easy_init()) {
      const char* f = nullptr;
      const char* d = nullptr;
      if (curl->easy_getinfo(h, CURLINFO_CAINFO, &f) == CURLE_OK && f) file = f;
      if (curl->easy_getinfo(h, CURLINFO_CAPATH, &d) == CURLE_OK && d) dir = d;
      curl->easy_cleanup(h);
    }
    StorePtr store(X509_STORE_new());
    if (!store) {
      trust_error = "cannot make a certificate store";
      return;
    }
    if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) {
      ERR_clear_error();
      trust_error = fmt::format("error setting certificate file: {}", file);
      return;
    }
    if (!dir.empty() && X509_STORE_load_path(store.get(), dir.c_str()) != 1) {
      ERR_clear_error();
      trust_error = fmt::format("error setting certificate path: {}", dir);
      return;
    }
    for (const auto& x : extra_roots) {
      if (X509_STORE_add_cert(store.get(), x.get()) != 1) ERR_clear_error();  // already there
    }
    // As libcurl sets its own stores.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    trust = std::move(store);
  }

  // Verifies the server's chain against the client's trust store and sets
  // the client identity. libcurl reads no roots of its own (CURLOPT_CAINFO
  // and CURLOPT_CAPATH are unset) and keeps setting up the context's own
  // store, which verifies nothing here: the shared store is the
  // verification store, which nothing else of libcurl touches.
  static CURLcode ssl_ctx(CURL*, void* ctx_ptr, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    auto* ctx = static_cast<SSL_CTX*>(ctx_ptr);
    auto store = self->trust_store();
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    if (SSL_CTX_set1_verify_cert_store(ctx, *store) != 1) return CURLE_SSL_CACERT_BADFILE;
    if (self->client_key && !self->client_chain.empty()) {
      if (SSL_CTX_use_certificate(ctx, self->client_chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
      for (std::size_t i = 1; i < self->client_chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, self->client_chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
      }
      if (SSL_CTX_use_PrivateKey(ctx, self->client_key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  }
};

namespace client {

namespace {

Error builder_error(std::string_view cause) { return make_error(fmt::format("builder error: {}", cause)); }

// The TLS files, as the rule for trusted files names them. The certificate
// and the CA decide whom the agent shows itself as and whom it trusts with
// its tokens: configuration files. The key is a credential.
constexpr platform::TrustedFileName kCertName{"client certificate", "client certificate",
                                              "it is the certificate the agent shows the server"};
constexpr platform::TrustedFileName kKeyName{"client key", "client key",
                                             "it holds the private key of the client certificate"};
constexpr platform::TrustedFileName kCaName{"CA certificate", "CA certificate",
                                            "it decides which servers the agent trusts"};

// The error of a TLS file that was refused (the whole sentence) or cannot
// be read ("client key PATH: the system's text").
Error tls_file_error(const platform::TrustedFileError& e, const platform::TrustedFileName& name,
                     const std::filesystem::path& path) {
  if (e.fault == platform::TrustedFileError::Fault::refused) return make_error(e.message);
  return make_error(
      fmt::format("{} {}: {}", name.name, utf8::lossy(path.string()), std::generic_category().message(e.error)));
}

Result<platform::JudgedFile> judge_tls_file(const std::filesystem::path& path, const platform::TrustedFileName& name,
                                            platform::FileTrust trust) {
  auto judged = platform::judge_trusted_file(path, name, trust);
  if (!judged) return tls_file_error(judged.error(), name, path);
  return std::move(*judged);
}

Result<std::string> read_tls_file(const platform::JudgedFile& file) {
  auto read = platform::read_judged_file(file);
  if (!read) return tls_file_error(read.error(), file.name, file.path);
  return Result<std::string>(boost::system::in_place_value, std::move(read->bytes));
}

Result<void> load_identity(ApiClient::Impl& impl, const platform::JudgedFile& cert_file,
                           const platform::JudgedFile& key_file) {
  auto cert = read_tls_file(cert_file);
  if (!cert) return cert.error();
  auto key = read_tls_file(key_file);
  if (!key) return key.error();
  const std::string joined = *cert + "\n" + *key;
  const auto unexpected = [](std::string_view m) { return builder_error(fmt::format("unexpected error: {}", m)); };
  std::vector<const PemSection*> certs;
  const PemSection* key_section = nullptr;
  const auto sections = pem_sections(joined);
  for (const auto& s : sections) {
    if (s.malformed) return unexpected("Invalid identity PEM file");
    if (s.label == "CERTIFICATE") {
      certs.push_back(&s);
    } else if (s.label == "PRIVATE KEY" || s.label == "RSA PRIVATE KEY" || s.label == "EC PRIVATE KEY") {
      key_section = &s;
    } else if (s.label == "PUBLIC KEY" || s.label == "RSA PUBLIC KEY" || s.label == "X509 CRL" ||
               s.label == "CERTIFICATE REQUEST" || s.label == "NEW CERTIFICATE REQUEST" ||
               s.label == "ENCRYPTED PRIVATE KEY") {
      return unexpected("No valid certificate was found");
    }
  }
  if (certs.empty() || !key_section) return unexpected("private key or certificate not found");
  for (const auto* s : certs) {
    auto x = x509_from_der(s->der);
    if (!x) return unexpected("Invalid identity PEM file");
    impl.client_chain.push_back(std::move(x));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(key_section->der.data());
  PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_section->der.size())));
  if (!pkey) {
    ERR_clear_error();
    return unexpected("Invalid identity PEM file");
  }
  if (X509_check_private_key(impl.client_chain.front().get(), pkey.get()) != 1) {
    ERR_clear_error();
    return unexpected("the private key does not belong to the client certificate");
  }
  impl.client_key = std::move(pkey);
  return {};
}

Result<void> load_roots(ApiClient::Impl& impl, const platform::JudgedFile& file) {
  auto read = read_tls_file(file);
  if (!read) return read.error();
  for (const auto& s : pem_sections(*read)) {
    if (s.malformed) return builder_error("invalid certificate encoding");
    if (s.label != "CERTIFICATE") continue;
    auto x = x509_from_der(s.der);
    if (!x) return builder_error("invalid certificate encoding");
    impl.extra_roots.push_back(std::move(x));
  }
  return {};
}

}  // namespace

Stats stats(const ApiClient& c) {
  return Stats{c.impl()->trust_loads.load(), c.impl()->connections.load()};
}

Result<ApiClient> new_client(std::string_view server_url, const TlsFiles& tls, ClientOptions options) {
  auto impl = std::make_shared<ApiClient::Impl>();
  impl->options = options;
  impl->options.max_in_flight = std::max<std::size_t>(options.max_in_flight, 1);
  impl->turns = std::make_unique<async::Semaphore>(impl->options.max_in_flight);
  if (tls.client_cert.has_value() != tls.client_key.has_value()) {
    return make_error("mTLS needs both client_cert and client_key");
  }
  // Every file is judged before any is opened: once one is refused, none
  // of them is opened at all (root opens no file of another user's, nor a
  // pipe or a device put in the place of one).
  std::optional<platform::JudgedFile> cert, key, ca;
  if (tls.client_cert) {
    auto c = judge_tls_file(*tls.client_cert, kCertName, platform::FileTrust::configuration);
    if (!c) return c.error();
    cert = std::move(*c);
    auto k = judge_tls_file(*tls.client_key, kKeyName, platform::FileTrust::credential);
    if (!k) return k.error();
    key = std::move(*k);
  }
  if (tls.ca_cert) {
    auto c = judge_tls_file(*tls.ca_cert, kCaName, platform::FileTrust::configuration);
    if (!c) return c.error();
    ca = std::move(*c);
  }
  if (cert) {
    if (auto r = load_identity(*impl, *cert, *key); !r) return r.error();
  }
  if (ca) {
    if (auto r = load_roots(*impl, *ca); !r) return r.error();
  }
  std::string_view base = server_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  impl->base = std::string(base);
  auto u = url::parse(impl->base);
  if (u && (!u->username.empty() || !u->password.empty())) {
    return make_error("server_url must not hold a user name or password");
  }
  if (auto plain = check_plain_http(impl->base); !plain) return plain.error();
  if (u) impl->base_url = std::move(*u);
  // Proxies from the environment: the lower-case name first. A server on
  // this computer is always reached directly: its plain http is allowed only
  // because the traffic never leaves the computer, so no proxy may carry it
  // (nor its token) elsewhere. An empty proxy also keeps libcurl from
  // reading the variables itself.
  const bool https = impl->base_url && impl->base_url->scheme == "https";
  const bool loopback = impl->base_url && is_loopback_host(*impl->base_url);
  if (!loopback) {
    impl->proxy = https ? first_env({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                        : first_env({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    impl->no_proxy = first_env({"no_proxy", "NO_PROXY"});
  }
  return ApiClient(std::move(impl));
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  v = qn::ascii::trim(v, " \t");
  if (v.empty() || v == "+" || v == "-") return std::nullopt;
  if (v.front() == '+') v.remove_prefix(1);
  // Any run of digits is a delay, however long: one too large for a
  // duration saturates (the server asks for a long wait, not for none).
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n));
}

std::string error_body_text(std::string_view bytes, const SecretValues& sent) {
  constexpr std::size_t kLimit = 500;
  // Masked before the cut, so that a token across the cut goes whole: the
  // masking sees enough beyond the limit for any form of any token (four
  // bytes at most per code point), and no more of a large body.
  const std::size_t room = kLimit + 4 * mask_reach(sent) + 4;
  const bool more = bytes.size() > room;
  const std::string head = utf8::lossy(bytes.substr(0, room));
  std::string text = mask_then_cut(sent, head, head.size(), more);
  if (text.size() > kLimit) text.resize(utf8::cut_point(text, kLimit));
  return text;
}

// ---------------------------------------------------------------------------
// Media types and the multipart body

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::size_t token_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
    const auto t = system_clock()->now().time_since_epoch().count();
    std::memcpy(buf.data(), &t, std::min(bytes, sizeof t));
  }
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

// A name or file name inside a quoted header parameter.
std::string quoted_param(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool is_media_type(std::string_view m) {
  std::size_t i = token_end(m, 0);
  if (i == 0 || i >= m.size() || m[i] != '/') return false;
  const std::size_t sub = i + 1;
  i = token_end(m, sub);
  if (i == sub) return false;
  for (;;) {
    while (i < m.size() && (m[i] == ' ' || m[i] == '\t')) ++i;
    if (i == m.size()) return true;
    if (m[i] != ';') return false;
    ++i;
    while (i < m.size() && (m[i] == ' ' || m[i] == '\t')) ++i;
    const std::size_t name = i;
    i = token_end(m, i);
    if (i == name || i >= m.size() || m[i] != '=') return false;
    ++i;
    if (i < m.size() && m[i] == '"') {
      ++i;
      for (;;) {
        if (i >= m.size()) return false;
        const auto u = static_cast<unsigned char>(m[i]);
        if (m[i] == '"') break;
        if (m[i] == '\\') {
          ++i;
          if (i >= m.size()) return false;
        } else if (u < 0x20 && m[i] != '\t') {
          return false;
        } else if (u == 0x7F) {
          return false;
        }
        ++i;
      }
      ++i;
    } else {
      const std::size_t v = i;
      i = token_end(m, i);
      if (i == v) return false;
    }
  }
}

Multipart results_body(const std::vector<UploadReport>& reports) {
  Multipart mp;
  mp.boundary = "qn-" + random_hex(16);
  std::string& b = mp.body;
  b += "--" + mp.boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"results\"\r\n";
  b += "Content-Type: application/json\r\n\r\n";
  b += '[';
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i) b += ',';
    b += reports[i].json;
  }
  b += "]\r\n";
  for (const auto& report : reports) {
    for (const auto& item : report.evidence) {
      std::string type = item.media_type;
      if (!is_media_type(type)) {
        log::warn(kTarget, "evidence has an unusable media type; sent as application/octet-stream",
                  {{"part", item.part}});
        type = "application/octet-stream";
      }
      const std::string name = quoted_param(item.part);
      b += "--" + mp.boundary + "\r\n";
      b += fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n", name, name);
      b += fmt::format("Content-Type: {}\r\n\r\n", type);
      b += item.data;
      b += "\r\n";
    }
  }
  b += "--" + mp.boundary + "--\r\n";
  return mp;
}

// ---------------------------------------------------------------------------
// One exchange, on a thread of the blocking pool

namespace {

struct Exchange {
  std::string method;  // "GET" or "POST"
  std::string path;
  std::string token;
  std::string token_name = "runner_token";  // its name where an error text would show it
  std::string content_type;  // empty: no body
  // Shared, so that a call made again sends the same bytes without a copy.
  std::shared_ptr<const std::string> body;
  // The largest 2xx body the call reads; 0: the call has no answer record
  // and its body is dropped as it arrives.
  std::size_t max_body = 0;
};

// Of the body of a failed answer only this much is kept: its error text
// holds at most 500 bytes of it, masked first, and the masking looks a
// token's longest form beyond those (far less than this).
constexpr std::size_t kErrorBodyKept = std::size_t{64} << 10;
// The header lines of one answer, all together.
constexpr std::size_t kMaxHeaderBytes = std::size_t{256} << 10;

// "64 KiB", "1 MiB", or a number of bytes.
std::string size_text(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= (std::size_t{1} << 10) && bytes % (std::size_t{1} << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

struct Answer {
  std::uint16_t status = 0;
  std::string url;
  // The token the call sent, by name: a server may echo it, so it is masked
  // in every error text made from the answer.
  SecretValues sent;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case; only those read
  std::string body;
  bool body_too_large = false;
  bool header_too_large = false;

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

struct Transfer {
  Answer answer;
  std::size_t max_body = 0;
  const std::atomic<bool>* abort = nullptr;
  int status = 0;  // of the status line met last
  std::size_t header_bytes = 0;

  bool success() const { return status >= 200 && status <= 299; }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t len = size * n;
    std::string& body = self->answer.body;
    if (!self->success()) {
      // A failed answer or a redirect: the start is enough for its text.
      if (body.size() < kErrorBodyKept) body.append(data, std::min(len, kErrorBodyKept - body.size()));
      return len;
    }
    if (self->max_body == 0) return len;  // dropped unread
    if (body.size() + len > self->max_body) {
      self->answer.body_too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    body.append(data, len);
    return len;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t len = size * n;
    self->header_bytes += len;
    if (self->header_bytes > kMaxHeaderBytes) {
      self->answer.header_too_large = true;
      return 0;
    }
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new answer (after a proxy's CONNECT answer or a 1xx): start over.
      self->answer.headers.clear();
      self->answer.body.clear();
      self->header_bytes = len;
      const auto space = line.find(' ');
      self->status = 0;
      if (space != std::string_view::npos && line.size() >= space + 4) {
        std::from_chars(line.data() + space + 1, line.data() + space + 4, self->status);
      }
      return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // A field value without its optional white space (spaces and tabs).
    const std::string_view value = qn::ascii::trim(line.substr(colon + 1), " \t");
    if (name == "content-length" && self->success() && self->max_body != 0) {
      // A body announced larger than the call takes is refused before it
      // comes; one within bounds is given its room at once.
      std::uint64_t announced = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
      if (ec == std::errc() && end == value.data() + value.size()) {
        if (announced > self->max_body) {
          self->answer.body_too_large = true;
          return 0;
        }
        self->answer.body.reserve(static_cast<std::size_t>(announced));
      }
      return len;
    }
    // Only the fields the client reads are kept.
    if (name != "retry-after" && name != "location") return len;
    self->answer.headers.emplace_back(std::move(name), std::string(value));
    return len;
  }

  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_ptr);
    return self->abort && self->abort->load() ? 1 : 0;
  }

  // Why the connection was not used for the request; empty when it was.
  std::string refused;

  // Called on the connection that is to carry the request, fresh or reused,
  // once it is connected and before any byte of the request is written:
  // plain http goes only to a server end of root or of this agent's user.
  static int on_connected(void* self_ptr, char* server_ip, char* local_ip, int server_port, int local_port) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const platform::TcpEnd local{local_ip ? local_ip : "", static_cast<std::uint16_t>(local_port)};
    const platform::TcpEnd server{server_ip ? server_ip : "", static_cast<std::uint16_t>(server_port)};
    auto checked = check_server_owner(local, server, ::geteuid());
    if (checked) return CURL_PREREQFUNC_OK;
    self->refused = checked.error().text();
    return CURL_PREREQFUNC_ABORT;
  }
};

struct CurlFree {
  const curl_lib::Api* lib;
  void operator()(CURL* c) const noexcept { lib->easy_cleanup(c); }
};
struct SlistFree {
  const curl_lib::Api* lib;
  void operator()(curl_slist* s) const noexcept { lib->slist_free_all(s); }
};

bool valid_header_value(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

ApiError sending_error(std::string_view url, std::string_view cause) {
  return ApiError::transport(fmt::format("error sending request for url ({}): {}", url, cause));
}

using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// The request's header lines; `send_body`: with the body's content type.
HeaderList request_headers(const curl_lib::Api& lib, const Exchange& ex, bool send_body) {
  HeaderList headers(nullptr, SlistFree{&lib});
  auto add = [&](const std::string& line) {
    curl_slist* n = lib.slist_append(headers.get(), line.c_str());
    if (n) {
      (void)headers.release();
      headers.reset(n);
    }
  };
  add("accept: */*");
  add("authorization: Bearer " + ex.token);
  add("Expect:");
  // Without a body no content type: libcurl names an empty POST form data
  // unless its header is removed.
  add(send_body ? "content-type: " + ex.content_type : std::string("content-type:"));
  return headers;
}

// One hop's transfer to `url` within `left`: TLS with the client's roots and
// certificate, the proxy, HTTP/1.1 without following redirects, the answer
// read into `t`, an error text into `errbuf`.
void set_transfer(const curl_lib::Api& lib, CURL* h, const ApiClient::Impl& impl, const std::string& url,
                  std::chrono::milliseconds left, curl_slist* headers, Transfer& t, char* errbuf) {
  lib.easy_setopt(h, CURLOPT_URL, url.c_str());
  lib.easy_setopt(h, CURLOPT_SHARE, impl.share);
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl.options.connect_timeout.count()));
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  lib.easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots come from the client's one store (ssl_ctx), not from a file
  // read for each connection.
  lib.easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  lib.easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  lib.easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // The shared cache keeps a connection for each exchange in flight, so
  // the next ones find them warm.
  lib.easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(impl.options.max_in_flight));
  lib.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ApiClient::Impl::ssl_ctx);
  lib.easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<ApiClient::Impl*>(&impl));
  lib.easy_setopt(h, CURLOPT_PROXY, impl.proxy.c_str());
  if (!impl.no_proxy.empty()) lib.easy_setopt(h, CURLOPT_NOPROXY, impl.no_proxy.c_str());
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  lib.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// The method and, for a POST, its body (empty unless `send_body`).
void set_method(const curl_lib::Api& lib, CURL* h, const std::string& method, const Exchange& ex, bool send_body) {
  if (method != "POST") {
    lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  lib.easy_setopt(h, CURLOPT_POST, 1L);
  // The body stays in `ex` until the transfer ends.
  static const char kNoBody[] = "";
  const bool has_body = send_body && ex.body;
  const char* data = has_body ? ex.body->data() : kNoBody;
  const std::size_t size = has_body ? ex.body->size() : 0;
  lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  lib.easy_setopt(h, CURLOPT_POSTFIELDS, data);
}

// Whether OpenSSL's verdict on the server's certificate (`verify_result`)
// is that no CA trusted here vouches for it: what ca_cert mends, unlike a
// wrong host name or an expired certificate.
bool issuer_not_trusted(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

// The error of a transfer to `url` that did not complete (`rc`);
// `verify_result` is OpenSSL's verdict on the server's certificate.
ApiError transfer_error(const curl_lib::Api& lib, CURLcode rc, const Transfer& t, const std::string& url,
                        const char* errbuf, std::size_t max_body, long verify_result) {
  if (!t.refused.empty()) return sending_error(url, t.refused);
  if (t.answer.body_too_large) {
    return ApiError::transport(fmt::format("error reading response body for url ({}): the answer is larger than {}",
                                           url, size_text(max_body)));
  }
  if (t.answer.header_too_large) {
    return sending_error(url, fmt::format("the answer's header is larger than {}", size_text(kMaxHeaderBytes)));
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return sending_error(url, fmt::format("operation timed out: {}", errbuf[0] ? errbuf : "timeout"));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return sending_error(url, "the call was cancelled");
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return ApiError::transport(fmt::format("builder error: {}", errbuf[0] ? errbuf : lib.easy_strerror(rc)));
  }
  std::string cause = errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc));
  if (rc == CURLE_PEER_FAILED_VERIFICATION && issuer_not_trusted(verify_result)) {
    cause += fmt::format("; {}", kUntrustedIssuerAdvice);
  }
  return sending_error(url, cause);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where the redirect `answer` (to the request for `url`, which parsed as
// `current`) leads: only within the request's `origin`, never with a user
// or password.
Result<url::Url, ApiError> redirect_target(const curl_lib::Api& lib, CURL* h, const Answer& answer,
                                           const url::Url& current, const url::Url& origin, const std::string& url) {
  char* next = nullptr;
  lib.easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
  auto target = next ? url::parse(next) : url::parse(*answer.header("location"), current);
  if (!target) return ApiError::transport("error following redirect: the location is not a URL");
  if (!same_origin(*target, origin) || !target->username.empty() || !target->password.empty()) {
    return ApiError::transport(
        fmt::format("error following redirect: a redirect to another origin is not followed (from {})", url));
  }
  return std::move(*target);
}

// Sends one exchange and follows redirects within its origin.
Result<Answer, ApiError> perform(ApiClient::Impl& impl, const Exchange& ex, const std::atomic<bool>& abort) {
  std::string current = impl.base + ex.path;
  auto parsed = url::parse(current);
  if (!parsed) return ApiError::transport(fmt::format("builder error: {}", parsed.error().message));
  if (!valid_header_value(ex.token)) return ApiError::transport("builder error: failed to parse header value");
  const url::Url origin = *parsed;
  std::string method = ex.method;
  bool send_body = !ex.content_type.empty();
  // libcurl times each transfer in real time; what is left of the total is
  // measured the same way.
  const auto started = system_clock()->now();
  if (!impl.curl) return sending_error(current, impl.curl_error);
  const curl_lib::Api& lib = *impl.curl;
  if (parsed->scheme == "https") {
    if (auto store = impl.trust_store(); !store) {
      return sending_error(current, store.error().message);
    }
  }

  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, CurlFree> curl(lib.easy_init(), CurlFree{&lib});
    if (!curl) return ApiError::transport("builder error: cannot make a transfer");
    CURL* h = curl.get();
    Transfer t;
    t.max_body = ex.max_body;
    t.abort = &abort;
    char errbuf[CURL_ERROR_SIZE] = {};
    const HeaderList headers = request_headers(lib, ex, send_body);

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(system_clock()->now() - started);
    const auto left = impl.options.total_timeout - elapsed;
    if (left <= std::chrono::milliseconds(0)) return sending_error(current, "operation timed out");
    set_transfer(lib, h, impl, current, left, headers.get(), t, errbuf);
    set_method(lib, h, method, ex, send_body);
    // Plain http (to this computer alone) is sent only on a connection whose
    // server end passes check_server_owner; a libcurl that cannot have it
    // judged sends nothing.
    if (parsed->scheme == "http" &&
        (lib.easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::on_connected) != CURLE_OK ||
         lib.easy_setopt(h, CURLOPT_PREREQDATA, &t) != CURLE_OK)) {
      return sending_error(current, "this libcurl cannot have the server's port checked: nothing was sent");
    }

    const CURLcode rc = lib.easy_perform(h);
    long opened = 0;
    if (lib.easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0) {
      impl.connections += static_cast<std::size_t>(opened);
    }
    if (rc != CURLE_OK) {
      long verify_result = X509_V_OK;
      lib.easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify_result);
      return transfer_error(lib, rc, t, current, errbuf, ex.max_body, verify_result);
    }
    long status = 0;
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.answer.status = static_cast<std::uint16_t>(status);
    t.answer.url = current;
    t.answer.sent = SecretValues{{ex.token_name, ex.token}};
    if (!is_redirect(status) || !t.answer.header("location")) return std::move(t.answer);

    if (hop + 1 > impl.options.max_redirects) return ApiError::transport("error following redirect: too many redirects");
    auto target = redirect_target(lib, h, t.answer, *parsed, origin, current);
    if (!target) return target.error();
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      send_body = false;
    }
    target->fragment.reset();
    current = target->href();
    parsed = std::move(*target);
  }
}

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// Tells the transfer to stop once the awaiting call has ended (finished or
// cancelled).
class StopOnExit {
 public:
  explicit StopOnExit(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { flag_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Runs the exchange on the blocking pool once it has its turn. Cancelling
// the awaiting task stops the transfer at its next progress tick; the turn
// is held until the transfer has ended, so no more connections are in use
// than there are turns.
Awaitable<Result<Answer, ApiError>> exchange(const ApiClient& c, Exchange ex) {
  auto impl = c.impl();
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto request = std::make_shared<Exchange>(std::move(ex));
  StopOnExit stop_on_exit(abort);
  async::Permit turn = co_await impl->turns->acquire();
  auto job = [impl, abort, request, turn = std::move(turn)]() mutable {
    auto answer = perform(*impl, *request, *abort);
    turn.release();
    // A large request body (an answer with a screenshot, an upload with
    // evidence) goes as soon as it is sent.
    const bool last_holder = request->body && request->body.use_count() == 1;
    const std::size_t sent = last_holder ? request->body->size() : 0;
    request.reset();
    memory::give_back_after(sent);
    return answer;
  };
  request.reset();
  co_return co_await async::blocking(std::move(job));
}

// The status check: a 2xx answer passes; any other becomes Status.
Result<Answer, ApiError> check_response(Answer a) {
  if (a.status >= 200 && a.status <= 299) return a;
  ApiError e;
  e.kind = ApiError::Kind::status;
  e.status = a.status;
  if (const std::string* ra = a.header("retry-after")) e.retry_after = parse_retry_after(*ra);
  e.body = error_body_text(a.body, a.sent);
  return e;
}

// Reads the answer's record, then drops the body and hands a large one's
// memory back.
template <class T>
Result<T, ApiError> decode(Answer a, Result<T, strict_json::ReadError> (*read)(std::string_view)) {
  auto r = read(a.body);
  const std::size_t size = a.body.size();
  std::string().swap(a.body);
  memory::give_back_after(size);
  if (!r) {
    return ApiError::transport(
        fmt::format("error decoding response body for url ({}): {}", a.url, mask_secrets(a.sent, r.error().text())));
  }
  return std::move(*r);
}

// `max_body`: the largest answer the call reads, 0 for a call whose answer
// is dropped unread.
Exchange plain_call(std::string_view method, std::string_view path, std::string token, std::size_t max_body) {
  Exchange ex;
  ex.method = std::string(method);
  ex.path = std::string(path);
  ex.token = std::move(token);
  ex.max_body = max_body;
  return ex;
}

Exchange json_post(std::string_view path, std::string token, std::string body, std::size_t max_body) {
  Exchange ex = plain_call("POST", path, std::move(token), max_body);
  ex.content_type = "application/json";
  ex.body = std::make_shared<const std::string>(std::move(body));
  return ex;
}

}  // namespace

Awaitable<Result<EnrollResponse, ApiError>> enroll(const ApiClient& c, std::string token, EnrollRequest request) {
  Exchange ex = json_post(kEnrollPath, std::move(token), to_json(request), kEnrollLimits.bytes);
  // The enrollment token, or the pairing code of the explore command.
  ex.token_name = ex.token.rfind(kEnrollmentTokenPrefix, 0) == 0 ? "enrollment_token" : "pairing_code";
  auto a = co_await exchange(c, std::move(ex));
  if (!a) co_return a.error();
  auto ok = check_response(std::move(*a));
  if (!ok) co_return ok.error();
  co_return decode(std::move(*ok), &proto::read_enroll_response);
}

Awaitable<Result<CheckinResponse, ApiError>> checkin(const ApiClient& c, std::string token, CheckinRequest request) {
  Exchange ex = json_post(kCheckinPath, std::move(token), to_json(request), kCheckinLimits.bytes);
  auto a = co_await exchange(c, std::move(ex));
  if (!a) co_return a.error();
  auto ok = check_response(std::move(*a));
  if (!ok) co_return ok.error();
  co_return decode(std::move(*ok), &proto::read_checkin_response);
}

Awaitable<Result<std::optional<HelperConfig>, ApiError>> fetch_config(const ApiClient& c, std::string token) {
  Exchange ex = plain_call("GET", kConfigPath, std::move(token), kConfigLimits.bytes);
  auto a = co_await exchange(c, std::move(ex));
  if (!a) co_return a.error();
  if (a->status == 403) co_return std::optional<HelperConfig>();
  auto ok = check_response(std::move(*a));
  if (!ok) co_return ok.error();
  auto config = decode(std::move(*ok), &proto::read_helper_config);
  if (!config) co_return config.error();
  co_return std::optional<HelperConfig>(std::move(*config));
}

Awaitable<Result<ExplorePoll, ApiError>> explore_poll(const ApiClient& c, std::string token, std::vector<UuidBytes> sessions,
                                               std::uint32_t capacity) {
  Exchange ex = json_post(kExplorePollPath, std::move(token), explore_poll_body(sessions, capacity), kPollLimits.bytes);
  auto a = co_await exchange(c, std::move(ex));
  if (!a) co_return a.error();
  auto ok = check_response(std::move(*a));
  if (!ok) co_return ok.error();
  co_return decode(std::move(*ok), &proto::read_explore_poll);
}

Awaitable<Result<void, ApiError>> explore_answer_text(const ApiClient& c, std::string token,
                                               std::shared_ptr<const std::string> body) {
  Exchange ex = plain_call("POST", kExploreAnswersPath, std::move(token), 0);
  ex.content_type = "application/json";
  ex.body = std::move(body);
  auto a = co_await exchange(c, std::move(ex));
  if (!a) co_return a.error();
  auto ok = check_response(std::move(*a));
  if (!ok) co_return ok.error();
  co_return Result<void, ApiError>();
}

Awaitable<Result<ResultsResponse, ApiError>> post_results(const ApiClient& c, std::string token,
                                                   std::vector<UploadReport> reports) {
  Multipart mp = results_body(reports);
  Exchange ex = plain_call("POST", kResultsPath, std::move(token), kResultsLimits.bytes);
  ex.content_type = mp.content_type();
  ex.body = std::make_shared<const std::string>(std::move(mp.body));
  auto a = co_await exchange(c, std::move(ex));
  if (!a) co_return a.error();
  auto ok = check_response(std::move(*a));
  if (!ok) co_return ok.error();
  co_return decode(std::move(*ok), &proto::read_results_response);
}

Awaitable<Result<void, ApiError>> unpair(const ApiClient& c, std::string token) {
  Exchange ex = plain_call("POST", kUnpairPath, std::move(token), 0);
  auto a = co_await exchange(c, std::move(ex));
  if (!a) co_return a.error();
  auto ok = check_response(std::move(*a));
  if (!ok) co_return ok.error();
  co_return Result<void, ApiError>();
}

}  // namespace client

}  // namespace qn::server
