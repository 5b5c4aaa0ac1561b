#pragma once
// Helpers of the runner service's tests.
#include "core/async/pool.hpp"
#include "core/async/runtime.hpp"
#include "core/async/timeout.hpp"
#include "core/uuid.hpp"
#include "run/report.hpp"
#include "core/clock.hpp"
#include "service/state.hpp"
#include "support/manual_clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

// ASSERT_* inside coroutine test bodies: expect, and leave the body when it fails.
#define CO_ASSERT_TRUE(cond)       \
  do {                             \
    const bool qn_ok_ = (cond);    \
    EXPECT_TRUE(qn_ok_) << #cond;  \
    if (!qn_ok_) co_return;        \
  } while (0)
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))

namespace qn::service::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qn::testing::ManualClock;

// Runs `body` on a run time of its own. Blocking work must have ended
// before the run time goes: a result's write that a test did not wait for
// (it saw the report in the queue) may still hold the service state, whose
// run tasks belong to this run time. So the run time stays until the
// blocking pool is idle (a minute at most).
template <class F>
void run_main(F&& body, unsigned threads = 4) {
  qn::async::Runtime rt(qn::async::RuntimeOptions{threads, std::chrono::milliseconds(2000)});
  rt.run([](F* f) -> asio::awaitable<int> {
    co_await (*f)();
    co_return 0;
  }(&body));
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    const auto pool = qn::async::default_pool().stats();
    if ((pool.idle == pool.threads && pool.queued == 0) || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Polls `pred` until it holds (true) or `limit` of real time passes (false).
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await qn::async::sleep_for(1ms);
  }
  co_return true;
}

// A report started at `started` with `evidence` bytes in one item of step 0.
inline run::RunReport make_report(WallTime started, std::size_t evidence = 0, std::string journey = "j") {
  run::RunReport r;
  r.run_id = uuid_v7_bytes();
  r.journey = std::move(journey);
  r.started_at = started;
  r.result = run::RunResult::passed;
  run::StepReport s;
  s.name = "start";
  r.steps.push_back(s);
  if (evidence > 0) {
    run::EvidenceItem item;
    item.part = uuid_text(r.run_id) + "-1";
    item.media_type = "image/png";
    item.data.assign(evidence, 0x5a);
    r.evidence.push_back(std::move(item));
    r.steps[0].evidence.push_back(0);
  }
  return r;
}

// The run ids of every queued report in queue order, those held back and
// those waiting out a back-off included.
inline std::vector<UuidBytes> queued_run_ids(const DurableQueue& queue) {
  std::vector<UuidBytes> ids;
  for (const auto& r : queue.take_batch(std::numeric_limits<std::size_t>::max(),
                                        std::numeric_limits<std::uint64_t>::max(), MonoTime::max())) {
    ids.push_back(r.run_id);
  }
  return ids;
}

// A temporary folder removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("qn-service-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qn::service::testing
