// Request latency of the API client against the fake server on loopback:
// a check-in through ApiClient (libcurl easy handle on the blocking pool,
// shared connection cache) against the same request made with a reused
// easy handle directly on the calling thread, and many check-ins in flight
// at once. Run by hand: ./build/tests/bench/server_client_bench
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/async.hpp"
#include "server/client.hpp"
#include "support/fake_server/fake_server.hpp"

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

}  // namespace

BENCHMARK_MAIN();
