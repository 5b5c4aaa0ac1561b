// The service host under a scripted dispatcher: its control answers, the
// order and content of its status reports, the stop, the failures and their
// exit codes, and where its messages go.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "agent/config.hpp"
#include "core/async/pool.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "host/fakes.hpp"
#include "host/service_host.hpp"
#include "server/state.hpp"
#include "service/restarts.hpp"
#include "support/browser_test_support.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ctl = qn::platform::service_control;
using qn::host::HostHooks;
using qn::host::LoadedService;
using qn::platform::ServiceStatus;
using qn::testing::FakeDispatcher;
using qn::testing::TempDir;
using qn::service::RestartRecord;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The reports of a service that ran and stopped: Running, then Stopped
// (with the service-specific error after a failure).
std::vector<ServiceStatus> ran_then_stopped(bool failed) {
  return {qn::host::running_status(), qn::host::stopped_status(failed)};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(ServiceHost, ControlTable) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool stop;
  };
  const std::vector<Case> cases = {
      {ctl::stop, 0, true},         {ctl::shutdown, 0, true},     {ctl::interrogate, 0, false},
      {ctl::pause, 120, false},     {ctl::resume, 120, false},    {ctl::param_change, 120, false},
      {ctl::preshutdown, 120, false}, {0, 120, false},            {0x40, 120, false},
      {0xFFFFFFFF, 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(qn::host::answer_control(c.control), (qn::host::ControlAnswer{c.answer, c.stop}));
  }
}

TEST(ServiceHost, StatusRecords) {
  const ServiceStatus running = qn::host::running_status();
  EXPECT_EQ(running, (ServiceStatus{0x10, 4, 0x5, 0, 0, 0, 10'000}));
  EXPECT_EQ(qn::host::stopped_status(false), (ServiceStatus{0x10, 1, 0, 0, 0, 0, 10'000}));
  // After a failure the stop carries a service-specific error, so the
  // failure actions apply.
  EXPECT_EQ(qn::host::stopped_status(true), (ServiceStatus{0x10, 1, 0, 1066, 1, 0, 10'000}));
}

// A runner service that waits until it is dropped, and tells when it started
// and when it was dropped.
struct WaitingRunner {
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);

  static asio::awaitable<qn::Result<void>> body(std::shared_ptr<std::promise<void>> started,
                                               std::shared_ptr<std::atomic<bool>> dropped) {
    struct OnDrop {
      std::shared_ptr<std::atomic<bool>> flag;
      ~OnDrop() { flag->store(true); }
    } on_drop{dropped};
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    started->set_value();
    co_await timer.async_wait(asio::use_awaitable);
    co_return qn::make_error("an hour went by");
  }
  qn::host::RunnerFn fn() const {
    auto s = started;
    auto d = dropped;
    return [s, d] { return body(s, d); };
  }
};

struct HostRun {
  TempDir dir;
  FakeDispatcher dispatcher;
  HostHooks hooks;
  std::string err;
  std::mutex err_mutex;
  int loads = 0;

  qn::host::StopFn stop;
  qn::host::HostTimings timings{.shutdown_grace = std::chrono::milliseconds(5000), .threads = 2};

  explicit HostRun(qn::host::RunnerFn runner) {
    hooks.load = [this, runner](const std::optional<fs::path>&) -> qn::Result<LoadedService> {
      ++loads;
      return LoadedService{dir.path() / "state", runner, stop};
    };
    hooks.fallback_state_dir = [this](const std::optional<fs::path>&) { return dir.path() / "fallback"; };
    hooks.err = [this](std::string_view t) {
      std::lock_guard lock(err_mutex);
      err += t;
    };
  }
  fs::path log() const { return dir.path() / "state" / "logs" / "agent.log"; }
  // Restarts after failures paced on a manual clock, by waits of 10 s, 30 s
  // and 60 s, in boot "boot-1", with their record in `record_dir` (none: the
  // service manager names no folder).
  std::shared_ptr<qn::testing::ManualClock> pace_restarts(const std::optional<fs::path>& record_dir) {
    auto clock = std::make_shared<qn::testing::ManualClock>();
    hooks.clock = clock;
    hooks.boot_id = [] { return std::string("boot-1"); };
    hooks.restart_policy = qn::service::RestartPolicy{{10s, 30s, 60s}, 86400s, 10s};
    hooks.restart_dir = record_dir;
    return clock;
  }
  std::future<int> start(std::optional<fs::path> config = std::nullopt) {
    return std::async(std::launch::async, [this, config] {
      return qn::host::run(config, dispatcher, hooks, timings);
    });
  }
};

TEST(ServiceHost, StopEndsTheRunnerAtOnceAndStopsWithExitCodeZero) {
  WaitingRunner runner;
  HostRun host(runner.fn());
  auto code = host.start(fs::path("/somewhere/agent.toml"));
  runner.started->get_future().wait();
  EXPECT_EQ(host.dispatcher.statuses().size(), 1u);  // Running, nothing else yet
  EXPECT_EQ(host.dispatcher.control(ctl::interrogate), 0u);
  EXPECT_EQ(host.dispatcher.control(ctl::pause), 120u);
  EXPECT_FALSE(runner.dropped->load());
  EXPECT_EQ(host.dispatcher.control(ctl::stop), 0u);
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(runner.dropped->load());
  EXPECT_EQ(host.dispatcher.statuses(), ran_then_stopped(false));
  const std::string log = slurp(host.log());
  EXPECT_EQ(count(log, " INFO quarnel_agent::service: stopping\n"), 1u) << log;
  // The end is logged as `run` logs it: "stopped" once, after "stopping".
  EXPECT_EQ(count(log, " INFO quarnel_agent::service: stopped\n"), 1u) << log;
  EXPECT_LT(log.find("service: stopping"), log.find("service: stopped")) << log;
  EXPECT_EQ(host.err, "");
  // A later stop is answered the same way and does nothing else.
  EXPECT_EQ(host.dispatcher.control(ctl::shutdown), 0u);
  EXPECT_EQ(host.dispatcher.statuses().size(), 2u);
}

// After the stop has dropped the runner, its stop ends what it started and
// keeps its reports, within the host's limit; then Stopped.
TEST(ServiceHost, TheRunnersStopFollowsTheDropAndIsBounded) {
  for (const bool hangs : {false, true}) {
    WaitingRunner runner;
    HostRun host(runner.fn());
    auto dropped_first = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto dropped = runner.dropped;
    host.timings.stop_limit = std::chrono::milliseconds(300);
    host.stop = [hangs, dropped, dropped_first, ended]() -> asio::awaitable<void> {
      dropped_first->store(dropped->load());
      qn::log::info("probe", "runner stop");
      if (hangs) co_await qn::async::sleep_for(std::chrono::hours(1));
      ended->store(true);
    };
    auto code = host.start();
    runner.started->get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host.dispatcher.control(ctl::stop), 0u);
    EXPECT_EQ(code.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << hangs;
    EXPECT_TRUE(dropped_first->load()) << "the runner is dropped before its stop";
    EXPECT_EQ(ended->load(), !hangs);
    const std::string log = slurp(host.log());
    EXPECT_LT(log.find("service: stopping"), log.find("probe: runner stop")) << log;
    EXPECT_EQ(log.find("the runner did not stop within 300 ms") != std::string::npos, hangs) << log;
    // "stopped" comes once the runner's stop is over or given up.
    const auto stopped = log.find(" INFO quarnel_agent::service: stopped\n");
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(log.find("probe: runner stop"), stopped) << log;
    if (hangs) {
      EXPECT_LT(log.find("did not stop within"), stopped) << log;
    }
    EXPECT_EQ(host.dispatcher.statuses().back(), qn::host::stopped_status(false));
  }
}

TEST(ServiceHost, TwoStopsInARowStopOnce) {
  WaitingRunner runner;
  HostRun host(runner.fn());
  auto code = host.start();
  runner.started->get_future().wait();
  EXPECT_EQ(host.dispatcher.control(ctl::shutdown), 0u);
  EXPECT_EQ(host.dispatcher.control(ctl::stop), 0u);
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(host.dispatcher.statuses().size(), 2u);
  EXPECT_EQ(count(slurp(host.log()), "stopping"), 1u);
}

TEST(ServiceHost, AStopBeforeTheRaceWaitsInTheChannel) {
  WaitingRunner runner;
  HostRun host(runner.fn());
  // The stop arrives with the Running report, before agent.toml is read.
  host.dispatcher.on_status = [&](const ServiceStatus& s) {
    if (s.current_state == qn::platform::service_state::running) host.dispatcher.control(ctl::stop);
  };
  EXPECT_EQ(host.start().get(), 0);
  EXPECT_EQ(host.loads, 1);
  EXPECT_NE(slurp(host.log()).find("stopping"), std::string::npos);
  EXPECT_EQ(host.dispatcher.statuses().back(), qn::host::stopped_status(false));
}

asio::awaitable<qn::Result<void>> failing_runner() { co_return qn::make_error("client: invalid CA certificate"); }

asio::awaitable<qn::Result<void>> throwing_runner() {
  throw std::runtime_error("engines: out of memory");
  co_return qn::Result<void>();
}

TEST(ServiceHost, ARunnerFailureIsLoggedAndEndsWithAFailureExitCode) {
  struct Case {
    qn::host::RunnerFn runner;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[] { return failing_runner(); }, "ERROR quarnel_agent::service: client: invalid CA certificate\n"},
      {[] { return throwing_runner(); }, "ERROR quarnel_agent::service: engines: out of memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HostRun host(c.runner);
    EXPECT_EQ(host.start().get(), 1);
    EXPECT_EQ(host.dispatcher.statuses(), ran_then_stopped(true));
    const std::string log = slurp(host.log());
    EXPECT_EQ(count(log, "\n"), 1u) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST(ServiceHost, AConfigurationErrorGoesToStandardErrorAndToTheLog) {
  HostRun host([] { return failing_runner(); });
  host.hooks.load = [](const std::optional<fs::path>& p) -> qn::Result<LoadedService> {
    return qn::make_error(p->string() + ": No such file or directory (os error 2)");
  };
  EXPECT_EQ(host.start(fs::path("/x/agent.toml")).get(), 1);
  EXPECT_EQ(host.err, "config: /x/agent.toml: No such file or directory (os error 2)\n");
  const std::string log = slurp(host.dir.path() / "fallback" / "logs" / "agent.log");
  EXPECT_NE(log.find(" ERROR quarnel_agent::service: config: /x/agent.toml: No such file or directory (os error 2)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(host.dispatcher.statuses(), ran_then_stopped(true));
  EXPECT_FALSE(fs::exists(host.log()));
}

TEST(ServiceHost, AStateFolderOthersCouldWriteIsNotUsedNotEvenForTheLog) {
  struct Case {
    const char* what;
    const char* folder;  // the one refused, under the test's folder
    fs::perms mode;
    bool config_error;  // the configuration cannot be read: the log goes to the fallback folder
    const char* complaint;
  };
  const Case cases[] = {
      {"the state folder", "state", fs::perms(0777), false, "is writable by others (mode 0777)"},
      // A configuration error is not logged into a refused folder either.
      {"the fallback folder after a configuration error", "fallback", fs::perms(0770), true,
       "is writable by its group (mode 0770)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WaitingRunner runner;
    HostRun host(runner.fn());
    host.hooks.check_state_dir = [](const fs::path& dir) { return qn::server::state::prepare_state_dir(dir); };
    if (c.config_error) {
      host.hooks.load = [](const std::optional<fs::path>&) -> qn::Result<LoadedService> {
        return qn::make_error("server_url is not set");
      };
    }
    const fs::path folder = host.dir.path() / c.folder;
    fs::create_directory(folder);
    fs::permissions(folder, c.mode);
    EXPECT_EQ(host.start().get(), 1);
    EXPECT_EQ(host.err, std::string(c.config_error ? "config: server_url is not set\n" : "") + "state folder " +
                            folder.string() + " " + c.complaint + "; make it owner-only: chmod 700 " +
                            folder.string() + "\n");
    EXPECT_FALSE(fs::exists(folder / "logs"));
    EXPECT_EQ(runner.started->get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the runner service never started";
    EXPECT_EQ(host.dispatcher.statuses(), ran_then_stopped(true));
  }
}

// agent.toml with a syntax error on the line of the enrollment token, read
// by the agent's own loader: the error keeps its place and complaint on
// standard error and in the log, and the token reaches neither.
TEST(ServiceHost, AnAgentTomlErrorOnTheTokensLineShowsNoToken) {
  HostRun host([] { return failing_runner(); });
  const fs::path config = host.dir.write(
      "agent.toml", "server_url = \"https://q.example\"\nenrollment_token = \"qet_do-not-print-me\n");
  host.hooks.load = [](const std::optional<fs::path>& p) -> qn::Result<LoadedService> {
    auto loaded = qn::agent::load_config(p);
    if (!loaded) return loaded.error();
    return qn::make_error("loaded a broken file");
  };
  EXPECT_EQ(host.start(config).get(), 1);
  const std::string log = slurp(host.dir.path() / "fallback" / "logs" / "agent.log");
  for (const std::string& text : {host.err, log}) {
    EXPECT_NE(text.find("config: " + config.string() + ": TOML parse error at line 2, column 20"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("do-not-print-me"), std::string::npos) << text;
  }
}

TEST(ServiceHost, DispatcherAndRegistrationFailures) {
  {
    HostRun host([] { return failing_runner(); });
    host.dispatcher.run_error = "Too many open files (os error 24)";
    EXPECT_EQ(host.start().get(), 1);
    EXPECT_EQ(host.err,
              "error: Too many open files (os error 24): `service` is started by systemd (quarnel-agent install); in a "
              "console use `quarnel-agent run`\n");
    EXPECT_EQ(host.loads, 0);
  }
  {
    HostRun host([] { return failing_runner(); });
    host.dispatcher.register_error = "The service process could not connect to the service controller.";
    EXPECT_EQ(host.start().get(), 1);
    EXPECT_TRUE(host.dispatcher.statuses().empty());
    EXPECT_EQ(host.loads, 0);
    EXPECT_EQ(host.err, "");
  }
}

// A runner whose work on the blocking pool cannot be interrupted: the stop
// still ends the service; the work is abandoned where it stands.
TEST(ServiceHost, StopDoesNotWaitForBlockingWork) {
  auto release = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto body = [release, entered, finished]() -> asio::awaitable<qn::Result<void>> {
    auto r = release;
    auto e = entered;
    auto f = finished;
    auto job = [r, e, f] {
      e->set_value();
      r->get_future().wait();
      f->store(true);
    };
    co_await qn::async::default_pool().submit(std::move(job));
    co_return qn::make_error("not reached");
  };
  HostRun host(body);
  auto code = host.start();
  entered->get_future().wait();
  host.dispatcher.control(ctl::stop);
  EXPECT_EQ(code.get(), 0);
  EXPECT_FALSE(finished->load());  // Stopped came while the work still ran
  EXPECT_EQ(host.dispatcher.statuses().back(), qn::host::stopped_status(false));
  release->set_value();
}

// A start after failed runs waits the rest of the policy's delay before it
// reads its configuration; a stop ends that wait, and the stop is clean: it
// adds no failure.
// Without a runtime folder from the service manager the record is kept in
// a folder of the service's own in its state directory.
TEST(ServiceHost, ARestartAfterFailuresWaitsAndAStopEndsTheWait) {
  for (const bool runtime_folder : {true, false})
  for (const bool stop_during_the_wait : {true, false}) {
    SCOPED_TRACE(runtime_folder ? "in the runtime folder" : "in the state directory");
    SCOPED_TRACE(stop_during_the_wait ? "stopped while waiting" : "the wait runs out");
    WaitingRunner runner;
    HostRun host(runner.fn());
    const fs::path folder = runtime_folder ? host.dir.path() / "run"
                                           : host.dir.path() / "fallback" / qn::host::kOwnRestartFolder;
    const auto clock = host.pace_restarts(runtime_folder ? std::optional<fs::path>(folder) : std::nullopt);
    // The previous run failed a minute ago, after one failure before it.
    RestartRecord previous{1, clock->wall() - 60s, true, "boot-1"};
    const fs::path record = host.dir.write((fs::relative(folder, host.dir.path()) / "restarts").string(),
                                           qn::service::render_restart_record(previous));
    fs::permissions(folder, fs::perms::owner_all);

    auto code = host.start();
    if (!qn::testing::eventually([&] { return clock->sleepers() > 0; }, 60s)) {
      host.dispatcher.control(ctl::stop);
      FAIL() << "no wait before the start";
    }
    EXPECT_EQ(clock->pending(), std::vector<std::chrono::nanoseconds>{20s});  // 30 s in all
    EXPECT_EQ(host.loads, 0);  // the configuration is read after the wait
    auto started = runner.started->get_future();
    EXPECT_EQ(started.wait_for(0s), std::future_status::timeout);
    const auto during = qn::service::parse_restart_record(slurp(record)).value();
    EXPECT_EQ(during.failures, 2u);
    EXPECT_TRUE(during.running);

    if (!stop_during_the_wait) {
      clock->advance(20s);
      started.wait();
    }
    EXPECT_EQ(host.dispatcher.control(ctl::stop), 0u);
    EXPECT_EQ(code.get(), 0);
    EXPECT_EQ(started.wait_for(0s) == std::future_status::ready, !stop_during_the_wait);
    EXPECT_EQ(host.loads, stop_during_the_wait ? 0 : 1);
    EXPECT_EQ(host.dispatcher.statuses().back(), qn::host::stopped_status(false));
    const auto after = qn::service::parse_restart_record(slurp(record)).value();
    EXPECT_EQ(after.failures, 2u);
    EXPECT_FALSE(after.running);  // the next start waits nothing
    EXPECT_NE(host.err.find("failed 2 times in a row: starting in 20 s more\n"), std::string::npos) << host.err;
  }
}

// Whoever can write the record chooses the waits: in a folder others could
// write, it is neither read nor written, and restarts are not paced.
TEST(ServiceHost, ARestartFolderOthersCouldWriteIsNotUsed) {
  WaitingRunner runner;
  HostRun host(runner.fn());
  const fs::path run = host.dir.path() / "run";
  const auto clock = host.pace_restarts(run);
  const std::string planted = qn::service::render_restart_record(RestartRecord{40, clock->wall(), true, "boot-1"});
  const fs::path record = host.dir.write("run/restarts", planted);
  fs::permissions(run, fs::perms(0777));

  auto code = host.start();
  runner.started->get_future().wait();  // at once: no wait on the clock
  EXPECT_EQ(clock->sleeps_begun(), 0u);
  EXPECT_EQ(host.dispatcher.control(ctl::stop), 0u);
  EXPECT_EQ(code.get(), 0);
  EXPECT_EQ(slurp(record), planted);
  EXPECT_EQ(host.err, "restart folder " + run.string() + " is writable by others (mode 0777); make it owner-only: chmod 700 " +
                          run.string() + "; restarts after failures are not paced\n");
}

// The state directory's path comes from agent.toml: where it is missing,
// its restart folder is made only where it would be used, and nothing is
// made in a folder others could write.
TEST(ServiceHost, NoRestartFolderIsMadeWhereItWouldBeRefused) {
  WaitingRunner runner;
  HostRun host(runner.fn());
  const fs::path open = host.dir.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0777));
  host.hooks.fallback_state_dir = [&open](const std::optional<fs::path>&) { return open / "state"; };
  host.pace_restarts(std::nullopt);

  auto code = host.start();
  runner.started->get_future().wait();
  EXPECT_EQ(host.dispatcher.control(ctl::stop), 0u);
  EXPECT_EQ(code.get(), 0);
  EXPECT_TRUE(fs::is_empty(open));
  EXPECT_EQ(host.err, "folder " + open.string() + " above the state folder " + (open / "state").string() +
                          " is writable by others (mode 0777), so anyone could replace the state folder; remove that "
                          "right (chmod o-w " + open.string() + ") or choose a state folder elsewhere; restarts after "
                          "failures are not paced\n");
}

}  // namespace
