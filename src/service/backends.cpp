/*
 * Connects the runner service's two interfaces to the real engines and the server's API client.
 * Desktop runs pass an app check and then need the single permit before they reach the worker,
 * while browser runs go straight to the shared browser. Each browser used leaves its profile
 * folder on a list, which shutdown works off once the engines are closed. The server side forwards
 * its calls and converts reports to their upload form on the way.
 */
#include "service/backends.hpp"

#include "engines/engines.hpp"
#include "page/page.hpp"

#include "core/async/pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace qn::service {

namespace asio = boost::asio;

namespace {

// The spare pages and the clock serve every run of this object. `mutex_` guards `profiles_` alone
// and is not held across a suspension.
class SharedEngineAccess final : public EngineAccess {
 public:
  SharedEngineAccess(std::shared_ptr<engines::Engines> e, std::shared_ptr<Clock> clock, runner::Timings timings)
      : engines_(std::move(e)), clock_(std::move(clock)), timings_(timings) {}

  // Three outcomes: the runner's report, an error report when the engine or app cannot be had, or
  // nothing when the desktop permit did not come in time. `limit` bounds only the wait for the
  // permit, not the run, and browser journeys do not use it.
  asio::awaitable<std::optional<run::RunReport>> run(const run::JourneyPlan& plan, const run::RunOptions& options,
                                                     std::chrono::nanoseconds limit) override {
    if (const spec::Desktop* desktop = plan.target.desktop()) {
      // Checked before the permit, so a journey whose app is refused gets its error at once and
      // does not queue for the desktop.
      if (auto allowed = engines_->check_app(desktop->app); !allowed) {
        co_return run::RunReport::error(plan, fmt::format("desktop: {}", allowed.error().message));
      }
      // A free permit is taken at once, also with no time left.
      std::optional<engines::DesktopPermit> permit = engines_->try_acquire_desktop();
      if (!permit) permit = co_await within(*clock_, limit, engines_->acquire_desktop());
      if (!permit) co_return std::nullopt;
      // Declared outside the block so that the result outlives `client`, which has to go while
      // `permit` is still held.
      run::RunReport report;
      {
        auto client = co_await engines_->desktop();
        if (!client) co_return run::RunReport::error(plan, fmt::format("desktop: {}", client.error().message));
        report = co_await runner::run(runner::RunEngine::desktop(*client, engines_->desktop_apps()), plan, options,
                                      timings_);
      }  // the run's hold on the worker ends before the permit is given back
      co_return report;
    }
    auto browser = co_await engines_->browser();
    if (!browser) co_return run::RunReport::error(plan, fmt::format("browser: {}", browser.error().message));
    // This copy of the pointer stays in the coroutine for the whole run, which works on the object
    // behind it.
    engines::BrowserPtr held = *browser;
    // Noted before the run starts, so shutdown knows the folder even if the run is aborted.
    note_profile(*held);
    co_return co_await runner::run(runner::RunEngine::browser(*held, spares_), plan, options, timings_);
  }
  asio::awaitable<Result<void>> start_browser() override {
    auto b = co_await engines_->browser();
    if (!b) co_return b.error();
    note_profile(**b);
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> start_desktop() override {
    // The client is dropped again on return; only the start and its error matter here.
    auto d = co_await engines_->desktop();
    if (!d) co_return d.error();
    co_return Result<void>{};
  }
  void refresh_session() override { engines_->refresh_session(); }
  bool user_session_mode() const override { return engines_->desktop_mode().is_user_session(); }
  server::BrowserHealth browser_health() const override { return engines_->browser_health(); }
  server::DesktopHealth desktop_health() const override { return engines_->desktop_health(); }
  asio::awaitable<void> shutdown() override {
    // The spare pages belong to the shared browser, so they are cleared before the engines close
    // it.
    co_await spares_->clear();
    co_await engines_->shutdown();
    // A closed browser's profile folder is removed by a thread of its own;
    // the service's end waits for that, so no folder outlives the process.
    std::vector<std::filesystem::path> dirs;
    {
      // Swapping in a small scope releases the lock before the co_await below, and leaves the list
      // empty for a second shutdown.
      std::lock_guard lock(mutex_);
      dirs.swap(profiles_);
    }
    // The job owns a copy of the list and runs on the blocking pool, since removing folders would
    // hold up the event loop.
    auto job = [dirs] {
      for (const auto& d : dirs) browser::remove_profile_dir(d);
    };
    co_await qn::async::blocking(std::move(job));
  }

 private:
  // Called at each browser start and run, so a folder already listed is not added again: fifty
  // runs in one browser leave one entry. A browser without a profile folder is passed over.
  void note_profile(const browser::BrowserHandle& b) {
    if (b.profile_dir().empty()) return;
    std::lock_guard lock(mutex_);
    if (std::find(profiles_.begin(), profiles_.end(), b.profile_dir()) == profiles_.end()) {
      profiles_.push_back(b.profile_dir());
    }
  }

  std::shared_ptr<engines::Engines> engines_;
  // A page made ahead of the next browser run in the shared browser.
  std::shared_ptr<page::SparePages> spares_ = page::SparePages::create();
  std::shared_ptr<Clock> clock_;
  runner::Timings timings_;
  std::mutex mutex_;
  std::vector<std::filesystem::path> profiles_;  // of the browsers these runs used
};

// Tokens and requests come in by value, so they live in the coroutine until the client call they
// are moved into.
class ApiServerAccess final : public ServerAccess {
 public:
  explicit ApiServerAccess(server::ApiClient client) : client_(std::move(client)) {}
  asio::awaitable<Result<server::EnrollResponse, server::ApiError>> enroll(std::string token,
                                                                     server::EnrollRequest request) override {
    co_return co_await server::client::enroll(client_, std::move(token), std::move(request));
  }
  asio::awaitable<Result<server::CheckinResponse, server::ApiError>> checkin(std::string token,
                                                                       server::CheckinRequest request) override {
    co_return co_await server::client::checkin(client_, std::move(token), std::move(request));
  }
  asio::awaitable<Result<std::optional<server::HelperConfig>, server::ApiError>> fetch_config(std::string token) override {
    co_return co_await server::client::fetch_config(client_, std::move(token));
  }
  asio::awaitable<Result<server::ResultsResponse, server::ApiError>> post_results(
      std::string token, std::vector<run::RunReport> reports) override {
    std::vector<server::UploadReport> upload;
    upload.reserve(reports.size());
    for (const auto& r : reports) upload.push_back(upload_form(r));
    // The upload forms are full copies, so the reports are released before the request and their
    // evidence is not held twice while it is sent.
    reports.clear();
    co_return co_await server::client::post_results(client_, std::move(token), std::move(upload));
  }

 private:
  server::ApiClient client_;
};

}  // namespace

// Each call makes an object with its own list of profile folders, so the instance that ran the
// journeys is the one to shut down.
std::shared_ptr<EngineAccess> engine_access(std::shared_ptr<engines::Engines> engines, std::shared_ptr<Clock> clock,
                                            runner::Timings timings) {
  return std::make_shared<SharedEngineAccess>(std::move(engines), std::move(clock), timings);
}

std::shared_ptr<ServerAccess> server_access(server::ApiClient client) {
  return std::make_shared<ApiServerAccess>(std::move(client));
}

}  // namespace qn::service
