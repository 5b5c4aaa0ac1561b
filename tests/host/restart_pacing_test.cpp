// The delays between a failure and the next start, as they add up on a
// systemd that restarts the unit install writes: systemd's own delay, read
// from the unit the way systemd of a given version reads it, and the wait
// the service host adds itself on a manual clock. Every kind of failure
// counts, those before the configuration is read included, and a day
// without failure starts the count again.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "host/install.hpp"
#include "host/names.hpp"
#include "host/fakes.hpp"
#include "host/service_host.hpp"
#include "platform/service_manager.hpp"
#include "service/restarts.hpp"
#include "support/browser_test_support.hpp"
#include "support/child_process.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// What systemd of version `version` does with a unit's restart settings.
// After a failure that Restart= covers it waits RestartSec=; from 254 on,
// with RestartSteps= and RestartMaxDelaySec=, the n-th restart since the
// unit was last started by hand waits RestartSec * (max / RestartSec) ^
// ((n - 1) / steps), and the maximum from the step count on (systemd counts
// restarts until a start by hand, however far apart the failures come). It
// makes RuntimeDirectory= under /run with RuntimeDirectoryMode=, removes it
// when the service stops unless RuntimeDirectoryPreserve= keeps it, and
// hands the service Environment= and, from 240 on, $RUNTIME_DIRECTORY.
class SystemdModel {
 public:
  SystemdModel(const std::string& unit, unsigned version, fs::path run) : version_(version), run_(std::move(run)) {
    std::string_view rest = unit;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto eq = line.find('=');
      if (line.empty() || line.front() == '#' || line.front() == '[' || eq == std::string_view::npos) continue;
      const std::string key(line.substr(0, eq)), value(line.substr(eq + 1));
      if (key == "Environment") {
        add_environment(value);
      } else {
        settings_[key] = value;
      }
    }
  }

  std::string setting(const std::string& key) const {
    const auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
  }

  // Whether an exit with `code` brings a restart.
  bool restarts_after_exit(int code) const {
    const std::string r = setting("Restart");
    return code != 0 && (r == "on-failure" || r == "always");
  }

  // The delay before the n-th automatic restart since the start by hand.
  Seconds delay(unsigned n) const {
    const double sec = seconds_of(setting("RestartSec"));
    const std::string steps_text = setting("RestartSteps"), max_text = setting("RestartMaxDelaySec");
    if (version_ < 254 || steps_text.empty() || max_text.empty()) return Seconds(sec);
    const double steps = std::stod(steps_text), max = seconds_of(max_text);
    if (n <= 1 || steps == 0 || sec == 0 || sec >= max) return Seconds(sec);
    if (n > steps) return Seconds(max);
    return Seconds(sec * std::pow(max / sec, (n - 1) / steps));
  }

  // A start: by hand (the restart count starts again) or automatic. The
  // runtime folder is made when missing.
  void start(bool by_hand) {
    restarts_ = by_hand ? 0 : restarts_ + 1;
    const std::string name = setting("RuntimeDirectory");
    if (name.empty()) return;
    const fs::path dir = run_ / name;
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      ::chmod(dir.c_str(), static_cast<mode_t>(std::stoul(setting("RuntimeDirectoryMode"), nullptr, 8)));
    }
    if (version_ >= 240) env_[std::string(qn::platform::kRuntimeDirVar)] = dir.string();
  }
  unsigned restarts() const { return restarts_; }

  // The service's process has ended and the unit stops (or waits for its
  // restart).
  void stopped(bool restarting) {
    const std::string name = setting("RuntimeDirectory"), preserve = setting("RuntimeDirectoryPreserve");
    const bool keep = preserve == "yes" || (preserve == "restart" && restarting);
    if (!name.empty() && !keep) fs::remove_all(run_ / name);
  }

  std::optional<std::string> env(std::string_view name) const {
    const auto it = env_.find(std::string(name));
    if (it == env_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static double seconds_of(const std::string& text) { return text.empty() ? 0.1 : std::stod(text); }

  // Words apart at blanks, a word in double quotes whole.
  void add_environment(std::string_view value) {
    while (!value.empty()) {
      std::string word;
      if (value.front() == '"') {
        const auto close = value.find('"', 1);
        word = std::string(value.substr(1, close - 1));
        value = close + 1 >= value.size() ? std::string_view() : value.substr(close + 1);
      } else {
        const auto blank = value.find(' ');
        word = std::string(value.substr(0, blank));
        value = blank == std::string_view::npos ? std::string_view() : value.substr(blank);
      }
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      const auto eq = word.find('=');
      if (eq != std::string::npos) env_[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }

  unsigned version_;
  fs::path run_;
  std::map<std::string, std::string> settings_;
  std::map<std::string, std::string> env_;
  unsigned restarts_ = 0;
};

// The unit the installer's calls write on a systemd of `version`, driven
// through a systemctl stand-in that answers `--version` as that one would.
std::string unit_written_on(unsigned version, const fs::path& dir) {
  qn::platform::SystemdPaths paths;
  paths.unit_dir = dir / "units";
  paths.booted_marker = dir / "booted";
  paths.systemctl = dir / "systemctl";
  fs::create_directories(paths.unit_dir);
  fs::create_directories(paths.booted_marker);
  std::ofstream(paths.systemctl) << fmt::format(
      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'systemd {0} ({0}.1-1)'; echo '+PAM +AUDIT'; fi\nexit 0\n",
      version);
  fs::permissions(paths.systemctl, fs::perms(0755));
  auto manager = qn::platform::system_service_control(paths)->connect(true);
  if (!manager) return "connect: " + manager.error().message;
  auto service = (*manager)->create(qn::host::service_record(qn::host::Layout::under(dir)));
  if (!service) return "create: " + service.error().message;
  if (!(*service)->set_description(qn::host::kDescription) ||
      !(*service)->set_failure_actions(qn::host::failure_actions()) || !(*service)->set_failure_actions_flag(true)) {
    return "configure failed";
  }
  return qn::testing::read_text_file(paths.unit_dir / (std::string(qn::host::kServiceName) + ".service"));
}

// A runner that starts, lives `ran_for` on the clock and fails.
asio::awaitable<qn::Result<void>> runner_body(std::shared_ptr<qn::Clock> clock, std::chrono::hours ran_for,
                                              std::shared_ptr<std::atomic<bool>> started) {
  started->store(true);
  co_await clock->sleep_for(ran_for);
  co_return qn::make_error("runner: the server's answer cannot be read");
}

TEST(RestartDelays, AddUpToThePolicyOnEverySystemd) {
  enum class Ends {
    config_unreadable,  // before the pacing could read a configured place
    state_refused,
    runner_fails,
    stopped,  // by hand, once the runner runs
  };
  struct Start {
    std::string name;
    Ends ends;
    std::chrono::hours ran_for;  // of the runner, on the clock
    double next_delay;           // systemd's and the service's, before the next start
  };
  const std::vector<Start> starts = {
      {"an unreadable configuration", Ends::config_unreadable, 0h, 10},
      {"a state folder the service refuses", Ends::state_refused, 0h, 30},
      {"the runner fails", Ends::runner_fails, 0h, 60},
      {"the configuration again", Ends::config_unreadable, 0h, 60},
      {"a day of running, then a failure: the count starts again", Ends::runner_fails, 24h, 10},
      {"a failure soon after", Ends::config_unreadable, 0h, 30},
      {"stopped by hand", Ends::stopped, 1000h, 0},
  };
  // The model reads growing delays as systemd does: 10, about 24.5, then 60
  // seconds from 254 on, whatever the time between the failures.
  const std::string stepped = "Restart=on-failure\nRestartSec=10\nRestartSteps=2\nRestartMaxDelaySec=60\n";
  const SystemdModel stepping(stepped, 257, "/nonexistent");
  EXPECT_NEAR(stepping.delay(2).count(), 24.49, 0.01);
  EXPECT_DOUBLE_EQ(stepping.delay(3).count(), 60);
  EXPECT_DOUBLE_EQ(SystemdModel(stepped, 252, "/nonexistent").delay(3).count(), 10);

  // 239 names the service no runtime folder: the service keeps its record
  // in a folder of its own in its state directory.
  for (const unsigned version : {239u, 252u, 257u}) {
    SCOPED_TRACE(fmt::format("systemd {}", version));
    qn::testing::TempDir dir;
    const std::string unit = unit_written_on(version, dir.path() / "etc");
    SystemdModel systemd(unit, version, dir.path() / "run");
    auto clock = std::make_shared<qn::testing::ManualClock>();
    qn::host::HostHooks hooks;
    hooks.clock = clock;
    hooks.boot_id = [] { return std::string("boot-1"); };
    hooks.fallback_state_dir = [&](const std::optional<fs::path>&) { return dir.path() / "fallback"; };
    std::mutex err_mutex;
    std::string err;
    hooks.err = [&](std::string_view t) {
      std::lock_guard lock(err_mutex);
      err += t;
    };
    const qn::host::HostTimings timings{.shutdown_grace = std::chrono::milliseconds(5000), .threads = 2};

    std::optional<double> due;  // the delay the previous failure should have brought
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const Start& s = starts[i];
      SCOPED_TRACE(s.name);
      systemd.start(i == 0);
      // What the service takes from the unit, as the service command does.
      hooks.restart_policy = qn::service::policy_from_env(systemd.env(qn::platform::kRestartDelaysVar),
                                                          systemd.env(qn::platform::kRestartResetVar));
      hooks.restart_dir = systemd.env(qn::platform::kRuntimeDirVar);
      auto started = std::make_shared<std::atomic<bool>>(false);
      hooks.load = [&, started](const std::optional<fs::path>& p) -> qn::Result<qn::host::LoadedService> {
        if (s.ends == Ends::config_unreadable) return qn::make_error(p.value_or("agent.toml").string() + ": Permission denied (os error 13)");
        return qn::host::LoadedService{dir.path() / "state",
                                       [clock, ran_for = s.ran_for, started] { return runner_body(clock, ran_for, started); },
                                       {}};
      };
      hooks.check_state_dir = nullptr;
      if (s.ends == Ends::state_refused) {
        hooks.check_state_dir = [](const fs::path& d) -> qn::Result<void> {
          return qn::make_error("state folder " + d.string() + " is writable by others (mode 0777)");
        };
      }

      qn::testing::FakeDispatcher dispatcher;
      auto code = std::async(std::launch::async, [&] { return qn::host::run(std::nullopt, dispatcher, hooks, timings); });
      // The service's own wait: what sleeps on the clock before the runner
      // starts or the service ends.
      std::chrono::nanoseconds waited{0};
      const auto give_up = std::chrono::steady_clock::now() + 60s;  // only a bound on a fault
      for (;;) {
        const auto pending = clock->pending();
        if (started->load() || code.wait_for(0s) == std::future_status::ready) break;
        if (std::chrono::steady_clock::now() > give_up) {
          ADD_FAILURE() << "the service neither ended nor started its runner";
          break;
        }
        if (!pending.empty()) {
          clock->advance(pending.front());
          waited += pending.front();
        } else {
          std::this_thread::yield();
        }
      }
      if (due) {
        EXPECT_DOUBLE_EQ(*due, (std::chrono::duration_cast<Seconds>(waited) + systemd.delay(systemd.restarts())).count());
      }
      const auto runner_asleep = [&] { return clock->sleepers() > 0; };
      if (s.ends == Ends::stopped) {
        EXPECT_TRUE(qn::testing::eventually(runner_asleep, 60s));
        EXPECT_EQ(dispatcher.control(qn::platform::service_control::stop), 0u);
        EXPECT_EQ(code.get(), 0);
        systemd.stopped(false);
        break;
      }
      if (s.ran_for > 0h) {
        EXPECT_TRUE(qn::testing::eventually(runner_asleep, 60s));
        clock->advance(s.ran_for);
      }
      const int exit_code = code.get();
      EXPECT_EQ(exit_code, 1);
      EXPECT_TRUE(systemd.restarts_after_exit(exit_code));
      systemd.stopped(true);
      due = s.next_delay;
      // systemd's delay passes before the next start.
      const Seconds systemd_delay = systemd.delay(systemd.restarts() + 1);
      EXPECT_DOUBLE_EQ(systemd_delay.count(), 10) << "systemd's delay is the same after every failure";
      clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(systemd_delay));
    }
    // The stop by hand was clean: the next start waits nothing more.
    const auto run_dir = systemd.env(qn::platform::kRuntimeDirVar);
    EXPECT_EQ(run_dir.has_value(), version >= 240) << unit;
    const fs::path record_dir = run_dir ? fs::path(*run_dir) : dir.path() / "fallback" / qn::host::kOwnRestartFolder;
    if (!run_dir) {
      struct stat st {};
      ASSERT_EQ(::stat(record_dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    const auto last = qn::service::parse_restart_record(
        qn::testing::read_text_file(qn::service::restart_record_path(record_dir)));
    if (!last) {
      ADD_FAILURE() << last.error().message;
      continue;
    }
    EXPECT_FALSE(last->running);
    EXPECT_EQ(last->failures, 2u);
  }
}

}  // namespace
