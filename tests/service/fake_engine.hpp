#pragma once
// Stand-ins for the engines and the server: each run takes a set time of the
// test's clock and yields a report, or waits out its limit and yields none
// (the desktop stayed busy); each server call takes the next scripted answer
// and is recorded.
#include "service/access.hpp"
#include "service/state.hpp"

#include <boost/system/system_error.hpp>

#include <atomic>
#include <functional>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

namespace qn::service::testing {

struct StartedRun {
  std::string journey;
  std::uint64_t skipped = 0;
  std::chrono::nanoseconds limit{};
};

class FakeEngine : public EngineAccess {
 public:
  explicit FakeEngine(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  std::atomic<std::int64_t> run_time_ns{0};
  std::atomic<bool> desktop_busy{false};
  std::atomic<int> active{0};
  std::atomic<int> finished{0};
  std::atomic<int> desktop_starts{0};
  // Evidence bytes of each report made.
  std::atomic<std::size_t> evidence{0};
  bool user_session = false;
  // Called as a run is about to hand back its report.
  std::function<void()> on_report;
  // A run stopped while it runs hands back an error report (as parts of a
  // real run do when their wait is cut short) instead of ending stopped.
  bool report_when_stopped = false;
  // The message of the reports made (none when not set).
  std::optional<std::string> report_message;
  Result<void> browser_start = Result<void>{};
  Result<void> desktop_start = Result<void>{};
  mutable std::mutex health_mutex;
  server::BrowserHealth browser{true, "120.0", 2, std::nullopt};
  server::DesktopHealth desktop{};

  std::vector<StartedRun> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

  boost::asio::awaitable<std::optional<run::RunReport>> run(const run::JourneyPlan& plan,
                                                            const run::RunOptions& options,
                                                            std::chrono::nanoseconds limit) override {
    {
      std::lock_guard lock(mutex_);
      started_.push_back({plan.name, options.skipped_since_last, limit});
    }
    run::JourneyPlan copy = plan;
    ++active;
    struct Leave {
      FakeEngine* e;
      ~Leave() {
        --e->active;
        ++e->finished;
      }
    } leave{this};
    if (desktop_busy) {
      co_await clock_->sleep_for(limit);
      co_return std::nullopt;
    }
    bool cut_short = false;
    try {
      co_await clock_->sleep_for(std::chrono::nanoseconds(run_time_ns.load()));
    } catch (const boost::system::system_error&) {
      if (!report_when_stopped) throw;
      cut_short = true;
    }
    if (cut_short) co_return run::RunReport::error(copy, "runner: multiple exceptions");
    run::RunReport r = run::RunReport::error(copy, "");
    r.message = report_message;
    r.result = report_message ? run::RunResult::failed : run::RunResult::passed;
    r.started_at = clock_->wall();
    r.duration_ms = 5;
    if (auto n = evidence.load(); n > 0) {
      run::EvidenceItem item;
      item.part = uuid_text(r.run_id) + "-1";
      item.media_type = "image/png";
      item.data.assign(n, 1);
      r.evidence.push_back(std::move(item));
      run::StepReport s;
      s.name = "start";
      s.evidence.push_back(0);
      r.steps.push_back(std::move(s));
    }
    if (on_report) on_report();
    co_return r;
  }
  boost::asio::awaitable<Result<void>> start_browser() override { co_return browser_start; }
  boost::asio::awaitable<Result<void>> start_desktop() override {
    ++desktop_starts;
    co_return desktop_start;
  }
  void refresh_session() override {}
  bool user_session_mode() const override { return user_session; }
  server::BrowserHealth browser_health() const override {
    std::lock_guard lock(health_mutex);
    return browser;
  }
  server::DesktopHealth desktop_health() const override {
    std::lock_guard lock(health_mutex);
    return desktop;
  }
  boost::asio::awaitable<void> shutdown() override { co_return; }

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<StartedRun> started_;
};

inline server::ApiError status_error(std::uint16_t status, std::string body = "",
                                     std::optional<std::chrono::seconds> retry_after = std::nullopt) {
  server::ApiError e;
  e.kind = server::ApiError::Kind::status;
  e.status = status;
  e.body = std::move(body);
  e.retry_after = retry_after;
  return e;
}

// A server whose answers the test scripts. An empty script answers with the
// default: check-ins with `checkin_default`, configurations with `config`,
// uploads by accepting every report.
class ScriptedServer : public ServerAccess {
 public:
  template <class T>
  using Script = std::deque<Result<T, server::ApiError>>;

  mutable std::mutex mutex;
  Script<server::EnrollResponse> enrolls;
  Script<server::CheckinResponse> checkins;
  Script<std::optional<server::HelperConfig>> configs;
  Script<server::ResultsResponse> results;
  server::CheckinResponse checkin_default{};
  std::optional<server::HelperConfig> config;
  // Posted only after this many uploads were answered with an error (an outage).
  std::vector<server::CheckinRequest> checkin_requests;
  std::vector<std::string> tokens;
  std::vector<std::vector<run::RunReport>> posts;
  std::size_t enroll_calls = 0;
  std::size_t config_calls = 0;

  std::size_t post_count() const {
    std::lock_guard lock(mutex);
    return posts.size();
  }
  std::vector<std::vector<run::RunReport>> posted() const {
    std::lock_guard lock(mutex);
    return posts;
  }

  boost::asio::awaitable<Result<server::EnrollResponse, server::ApiError>> enroll(std::string token,
                                                                            server::EnrollRequest) override {
    std::lock_guard lock(mutex);
    ++enroll_calls;
    tokens.push_back(token);
    if (enrolls.empty()) co_return server::EnrollResponse{"instance-1", "qnr_issued", false};
    auto r = enrolls.front();
    enrolls.pop_front();
    co_return r;
  }
  boost::asio::awaitable<Result<server::CheckinResponse, server::ApiError>> checkin(std::string token,
                                                                              server::CheckinRequest request) override {
    std::lock_guard lock(mutex);
    tokens.push_back(token);
    checkin_requests.push_back(request);
    if (checkins.empty()) co_return checkin_default;
    auto r = checkins.front();
    checkins.pop_front();
    co_return r;
  }
  boost::asio::awaitable<Result<std::optional<server::HelperConfig>, server::ApiError>> fetch_config(
      std::string token) override {
    std::lock_guard lock(mutex);
    ++config_calls;
    tokens.push_back(token);
    if (configs.empty()) co_return config;
    auto r = configs.front();
    configs.pop_front();
    co_return r;
  }
  boost::asio::awaitable<Result<server::ResultsResponse, server::ApiError>> post_results(
      std::string token, std::vector<run::RunReport> reports) override {
    std::lock_guard lock(mutex);
    tokens.push_back(token);
    posts.push_back(reports);
    if (results.empty()) {
      server::ResultsResponse all;
      for (const auto& r : reports) all.items.push_back({r.run_id, "accepted", std::nullopt});
      co_return all;
    }
    auto r = results.front();
    results.pop_front();
    co_return r;
  }
};

}  // namespace qn::service::testing
