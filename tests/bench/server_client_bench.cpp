// Request latency of the API client against the fake server on loopback:
// a check-in through ApiClient (libcurl easy handle on the blocking pool,
// shared connection cache) against the same request made with a reused
// easy handle directly on the calling thread, and many check-ins in flight
// at once. Then the CPU the client spends on bursts of exploration answers
// over TLS and the connections it opens, against the client as it was
// (BM_AnswerBursts, below; its server is this program run again as a
// child). Run by hand:
//   ./build/tests/bench/server_client_bench
//   ./build/tests/bench/server_client_bench --benchmark_filter=AnswerBursts
#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <unistd.h>

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/async.hpp"
#include "core/uuid.hpp"
#include "server/client.hpp"
#include "support/child_process.hpp"
#include "support/fake_server/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace qn;

struct Setup {
  testing::FakeServer server;
  server::ApiClient client = *server::client::new_client(server.url(), {});
  std::string token;
  Setup() {
    async::Runtime rt(async::RuntimeOptions{2, std::chrono::milliseconds(2000)});
    rt.run([](Setup* s) -> asio::awaitable<int> {
      server::EnrollRequest req;
      auto r = co_await server::client::enroll(s->client, s->server.enrollment_token(), std::move(req));
      s->token = r ? r->token : std::string();
      co_return 0;
    }(this));
  }
};

void BM_ApiClientCheckin(benchmark::State& state) {
  Setup s;
  async::Runtime rt(async::RuntimeOptions{2, std::chrono::milliseconds(2000)});
  rt.run([](Setup* s, benchmark::State* st) -> asio::awaitable<int> {
    for (auto _ : *st) {
      server::CheckinRequest req;
      auto r = co_await server::client::checkin(s->client, s->token, std::move(req));
      if (!r) st->SkipWithError(r.error().text().c_str());
    }
    co_return 0;
  }(&s, &state));
}
BENCHMARK(BM_ApiClientCheckin)->UseRealTime();

std::size_t sink(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_CurlOnCallingThread(benchmark::State& state) {
  Setup s;
  CURL* h = curl_easy_init();
  const std::string url = s.server.url() + "/agent/v1/helper/checkin";
  const std::string body = server::to_json(server::CheckinRequest{});
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("authorization: Bearer " + s.token).c_str());
  headers = curl_slist_append(headers, "content-type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_CurlOnCallingThread)->UseRealTime();

// `range(0)` check-ins in flight at once, per iteration.
void BM_ApiClientConcurrentCheckins(benchmark::State& state) {
  Setup s;
  const auto n = static_cast<int>(state.range(0));
  async::Runtime rt(async::RuntimeOptions{2, std::chrono::milliseconds(2000)});
  rt.run([](Setup* s, benchmark::State* st, int n) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    for (auto _ : *st) {
      std::vector<async::Task<bool>> tasks;
      for (int i = 0; i < n; ++i) {
        tasks.push_back(async::spawn(ex, [](Setup* s) -> asio::awaitable<bool> {
          server::CheckinRequest req;
          auto r = co_await server::client::checkin(s->client, s->token, std::move(req));
          co_return static_cast<bool>(r);
        }(s)));
      }
      for (auto& t : tasks) {
        if (!co_await t.join()) st->SkipWithError("a check-in failed");
      }
    }
    co_return 0;
  }(&s, &state, n));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ApiClientConcurrentCheckins)->Arg(8)->Arg(32)->UseRealTime();

// ---------------------------------------------------------------------------
// Bursts of exploration answers over TLS, as a server that hands out a
// hundred trivial requests a poll gets them: 10 bursts of 100 answers, each
// burst all at once. Per mode: the client's CPU per answer (getrusage of
// this process: the server is the fake-server program in a process of its
// own) and the connections the client opened (libcurl's count).
//
// Modes: 0 the client as it was (below), 1 the client as it is, 2 the client
// as it is with as many exchanges in flight as the burst has (its shared
// trust store alone, without the bound).

// The fake server over TLS with its test CA, in a process of its own: this
// program run with --serve-tls (serve_tls, below).
class TlsServer {
 public:
  TlsServer() : child_(options()) {
    for (int i = 0; i < 3000 && ca_cert.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::istringstream lines(child_.out());
      for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find(" = \"");
        if (eq == std::string::npos || line.back() != '"') continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 4, line.size() - eq - 5);
        if (key == "server_url") url = value;
        if (key == "enrollment_token") enrollment_token = value;
        if (key == "ca_cert") ca_cert = value;
      }
    }
  }
  // The end of its input lets it remove its files.
  ~TlsServer() {
    child_.close_input();
    child_.wait(std::chrono::seconds(10));
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  static qn::testing::ChildOptions options() {
    qn::testing::ChildOptions o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--serve-tls"};
    o.input_pipe = true;  // its end tells the server to stop
    return o;
  }

  qn::testing::ChildProcess child_;
  std::string url, enrollment_token, ca_cert;
};

TlsServer& tls_server() {
  static TlsServer server;
  return server;
}

// The exchange as the client made it before it pooled its connections and
// its roots: a new easy handle on the shared caches (connections, DNS, TLS
// sessions) with libcurl's default of five idle connections kept, libcurl
// reading the system's roots for every new connection and the extra roots
// added to that store, and no bound on the exchanges in flight (each on a
// thread of the blocking pool).
class ClientAsItWas {
 public:
  ClientAsItWas(std::string url, const std::string& ca_file) : url_(std::move(url)) {
    if (FILE* f = std::fopen(ca_file.c_str(), "r")) {
      while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) roots_.push_back(x);
      ERR_clear_error();
      std::fclose(f);
    }
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClientAsItWas::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClientAsItWas::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ClientAsItWas() {
    curl_share_cleanup(share_);
    for (X509* x : roots_) X509_free(x);
  }
  ClientAsItWas(const ClientAsItWas&) = delete;
  ClientAsItWas& operator=(const ClientAsItWas&) = delete;

  bool post(const std::string& path, const std::string& token, const std::string& body) {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "accept: */*");
    headers = curl_slist_append(headers, ("authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "content-type: application/json");
    const std::string url = url_ + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 120'000L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(server::kUserAgent).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ClientAsItWas::ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &sink);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &progress);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    long opened = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
    connections += static_cast<std::size_t>(opened);
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    return rc == CURLE_OK && status >= 200 && status <= 299;
  }

  std::atomic<std::size_t> connections{0};

 private:
  static std::size_t sink(char*, std::size_t size, std::size_t n, void*) { return size * n; }
  static int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ClientAsItWas*>(self)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ClientAsItWas*>(self)->locks_[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
  static CURLcode ssl_ctx(CURL*, void* ctx, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
    for (X509* x : static_cast<ClientAsItWas*>(self)->roots_) {
      if (X509_STORE_add_cert(store, x) != 1) ERR_clear_error();
    }
    return CURLE_OK;
  }

  std::string url_;
  std::vector<X509*> roots_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr int kBurst = 100;

// Posts one answer the way its mode does.
struct Poster {
  int mode = 0;
  const server::ApiClient* client = nullptr;
  ClientAsItWas* old = nullptr;
  const std::string* token = nullptr;
  std::shared_ptr<const std::string> body;
};

asio::awaitable<bool> post_one(const Poster* p) {
  if (p->mode == 0) {
    const bool ok = co_await async::blocking(
        [p] { return p->old->post(std::string(server::client::kExploreAnswersPath), *p->token, *p->body); });
    co_return ok;
  }
  auto r = co_await server::client::explore_answer_text(*p->client, *p->token, p->body);
  co_return static_cast<bool>(r);
}

// One burst: kBurst answers at once.
asio::awaitable<int> burst(Poster p, int* failed) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<async::Task<bool>> tasks;
  for (int i = 0; i < kBurst; ++i) tasks.push_back(async::spawn(ex, post_one(&p)));
  for (auto& t : tasks) *failed += (co_await t.join()) ? 0 : 1;
  co_return 0;
}

void BM_AnswerBursts(benchmark::State& state) {
  TlsServer& srv = tls_server();
  if (srv.ca_cert.empty()) {
    state.SkipWithError("the fake server did not start");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  server::ClientOptions options;
  if (mode == 2) options.max_in_flight = kBurst;
  const server::ApiClient client =
      *server::client::new_client(srv.url, server::TlsFiles{std::nullopt, std::nullopt, srv.ca_cert}, options);
  ClientAsItWas before(srv.url, srv.ca_cert);
  async::Runtime rt(async::RuntimeOptions{4, std::chrono::milliseconds(2000)});
  // The runner token, from a client of its own so that no count below
  // holds the enrollment.
  std::string token;
  {
    const server::ApiClient enroller =
        *server::client::new_client(srv.url, server::TlsFiles{std::nullopt, std::nullopt, srv.ca_cert});
    rt.run([](const server::ApiClient* c, const std::string* enrollment, std::string* out) -> asio::awaitable<int> {
      server::EnrollRequest req;
      auto r = co_await server::client::enroll(*c, *enrollment, std::move(req));
      if (r) *out = r->token;
      co_return 0;
    }(&enroller, &srv.enrollment_token, &token));
  }
  if (token.empty()) {
    state.SkipWithError("enrollment failed");
    return;
  }
  const auto body = std::make_shared<const std::string>(
      server::explore_answer_body(UuidBytes{1, 2, 3}, server::Json{{"ok", false}, {"error", "no such session"}}));
  int failed = 0;
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    rt.run(burst(Poster{mode, &client, &before, &token, body}, &failed));
  }
  const double cpu = cpu_seconds() - cpu_before;
  if (failed != 0) state.SkipWithError("an answer failed");
  const double answers = static_cast<double>(state.iterations()) * kBurst;
  state.counters["cpu_ms_per_answer"] = cpu * 1000 / answers;
  state.counters["answers"] = answers;
  state.counters["connections"] =
      static_cast<double>(mode == 0 ? before.connections.load() : server::client::stats(client).connections_opened);
  state.counters["trust_store_loads"] =
      mode == 0 ? 0.0 : static_cast<double>(server::client::stats(client).trust_store_loads);
  state.SetLabel(mode == 0 ? "as it was" : mode == 1 ? "as it is" : "as it is, 100 in flight");
}
BENCHMARK(BM_AnswerBursts)->Arg(0)->Arg(1)->Arg(2)->Iterations(10)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The server of BM_AnswerBursts: the fake server over TLS, its settings on
// standard output, until standard input ends.
int serve_tls() {
  const qn::testing::TempDir dir("qn-bench-pki");
  const qn::testing::Pki pki = qn::testing::Pki::make(dir.path());
  qn::testing::FakeServer server(qn::testing::FakeServerMode::https, &pki);
  server.keep_request_bodies(false);
  std::cout << "server_url = \"" << server.url() << "\"\n"
            << "enrollment_token = \"" << server.enrollment_token() << "\"\n"
            << "ca_cert = \"" << pki.ca_cert.string() << "\"\n"
            << std::flush;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--serve-tls") == 0) return serve_tls();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
