#include "host/service_host.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "core/async/channel.hpp"
#include "core/async/runtime.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "host/names.hpp"
#include "platform/own_folder.hpp"
#include "platform/write_atomic.hpp"

namespace qn::host {

namespace asio = boost::asio;
using platform::ServiceStatus;

namespace {

struct StopSignal {};

void default_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A run time whose threads are done but whose blocking work may still run:
// it is kept, never destroyed, so that work finds it when it ends.
void abandon(std::unique_ptr<qn::async::Runtime> runtime) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<qn::async::Runtime>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(runtime));
}

asio::awaitable<qn::Result<void>> guarded(RunnerFn runner) {
  try {
    co_return co_await runner();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return qn::make_error(e.what());
  } catch (const std::exception& e) {
    co_return qn::make_error(e.what());
  }
}

asio::awaitable<void> guarded_stop(StopFn stop) {
  try {
    co_await stop();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    qn::log::error(kHostTarget, e.what());
  } catch (const std::exception& e) {
    qn::log::error(kHostTarget, e.what());
  }
}

// Branch 0: the runner service; branch 1: the stop waiter. The first to end
// wins and the other is dropped; then the runner's stop, within its limit.
asio::awaitable<int> run_until_stopped(LoadedService service, qn::async::Receiver<StopSignal> stop,
                                       std::chrono::milliseconds stop_limit) {
  using namespace asio::experimental::awaitable_operators;
  RunnerFn run = service.run;
  StopFn then = service.stop;
  auto outcome = co_await (guarded(std::move(run)) || stop.recv());
  int code = 0;
  if (outcome.index() == 0) {
    const auto& result = std::get<0>(outcome);
    qn::log::error(kHostTarget, result ? std::string_view("the runner service ended") : result.error().message);
    code = 1;
  } else {
    qn::log::info(kHostTarget, "stopping");
  }
  if (then) {
    auto stopping = guarded_stop(then);
    if (!co_await qn::async::with_timeout(stop_limit, std::move(stopping))) {
      qn::log::warn(kHostTarget, fmt::format("the runner did not stop within {} ms", stop_limit.count()));
    }
  }
  if (code == 0) qn::log::info(kHostTarget, "stopped");
  co_return code;
}

}  // namespace

ControlAnswer answer_control(std::uint32_t control) {
  namespace c = platform::service_control;
  switch (control) {
    case c::stop:
    case c::shutdown: return {platform::kNoError, true};
    case c::interrogate: return {platform::kNoError, false};
    default: return {platform::kCallNotImplemented, false};
  }
}

ServiceStatus running_status() {
  ServiceStatus s;
  s.current_state = platform::service_state::running;
  s.controls_accepted = platform::kAcceptStop | platform::kAcceptShutdown;
  s.wait_hint_ms = 10'000;
  return s;
}

ServiceStatus stopped_status(bool failed) {
  ServiceStatus s;
  s.current_state = platform::service_state::stopped;
  s.wait_hint_ms = 10'000;
  if (failed) {
    s.win32_exit_code = platform::kServiceSpecificError;
    s.service_specific_exit_code = 1;
  }
  return s;
}

namespace {

std::string read_boot_id() {
  std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
  if (f == nullptr) return {};
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string id(buf, n);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

using ErrFn = std::function<void(std::string_view)>;

// The folder that keeps the restart record: the service manager's runtime
// folder, else one of the service's own in its state directory (the one its
// configuration file names, else the default: the configuration is not
// loaded yet), made when missing (the state directory too: 0700, the
// folders above it 0755, as the state directory's check makes them).
Result<std::filesystem::path> restart_folder(const std::optional<std::filesystem::path>& config,
                                             const HostHooks& hooks) {
  using Folder = Result<std::filesystem::path>;
  if (hooks.restart_dir) return Folder(boost::system::in_place_value, *hooks.restart_dir);
  if (!hooks.fallback_state_dir) return qn::make_error("restart folder: no state directory");
  const std::filesystem::path state = hooks.fallback_state_dir(config);
  const std::filesystem::path folder = state / kOwnRestartFolder;
  // Each made only where it would pass the check: the state directory's
  // path comes from agent.toml, and nothing is made through a folder or a
  // link another user could change.
  if (auto made = platform::open_checked_folder(state, "state folder", 0755); !made) return made.error();
  if (auto made = platform::open_checked_folder(folder, "restart folder"); !made) return made.error();
  return Folder(boost::system::in_place_value, folder);
}

// This start's plan, and the folder of its record.
struct PacedStart {
  service::StartPlan plan;
  std::filesystem::path folder;
};

// The restart record: read (an unreadable one counts as none), planned for
// this start and stored. None without a policy, or when the folder is not
// this user's alone: whoever could write the record would choose the waits.
// There is no log yet: what goes wrong goes to standard error.
std::optional<PacedStart> pace_start(const std::optional<std::filesystem::path>& config,
                                    const HostHooks& hooks, qn::Clock& clock, const ErrFn& err) {
  if (!hooks.restart_policy) return std::nullopt;
  auto folder = restart_folder(config, hooks);
  if (!folder) {
    err(fmt::format("{}; restarts after failures are not paced\n", folder.error().message));
    return std::nullopt;
  }
  static constexpr platform::OwnEntry kRecord[] = {{service::kRestartRecordName, platform::OwnEntry::Kind::file}};
  if (auto checked = platform::check_own_folder(*folder, "restart folder", kRecord); !checked) {
    err(fmt::format("{}; restarts after failures are not paced\n", checked.error().message));
    return std::nullopt;
  }
  const auto file = service::restart_record_path(*folder);
  std::optional<service::RestartRecord> previous;
  if (std::FILE* f = std::fopen(file.c_str(), "re")) {
    std::string text;
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    if (auto parsed = service::parse_restart_record(text)) {
      previous = *parsed;
    } else {
      err(fmt::format("{}: {}\n", file.string(), parsed.error().message));
    }
  }
  const std::string boot = hooks.boot_id ? hooks.boot_id() : read_boot_id();
  auto plan = service::plan_start(previous, clock.wall(), boot, *hooks.restart_policy);
  if (auto r = platform::write_atomic(file, service::render_restart_record(plan.record)); !r) {
    err(r.error().message + "\n");
  }
  return PacedStart{std::move(plan), std::move(*folder)};
}

Result<void> record_clean_stop(const std::filesystem::path& folder, const service::StartPlan& plan) {
  return platform::write_atomic(service::restart_record_path(folder),
                                service::render_restart_record(service::clean_stop(plan.record)));
}

asio::awaitable<int> sleep_or_stop(qn::Clock& clock, std::chrono::seconds wait,
                                   qn::async::Receiver<StopSignal>& stop) {
  using namespace asio::experimental::awaitable_operators;
  const auto outcome = co_await (clock.sleep_for(wait) || stop.recv());
  co_return static_cast<int>(outcome.index());
}

// Waits `wait` on `clock` unless a stop comes first; true when it did. The
// service's run time is not built yet: a small one of its own runs the wait.
bool stopped_while_waiting(qn::Clock& clock, std::chrono::seconds wait, qn::async::Receiver<StopSignal>& stop,
                           const ErrFn& err) {
  try {
    qn::async::Runtime runtime(qn::async::RuntimeOptions{.threads = 1});
    return runtime.run(sleep_or_stop(clock, wait, stop)) == 1;
  } catch (const std::exception& e) {
    err(fmt::format("runtime: {}\n", e.what()));
    return false;
  }
}

int service_main(const std::optional<std::filesystem::path>& config, platform::ServiceDispatcher& dispatcher,
                 const HostHooks& hooks, const HostTimings& timings) {
  const ErrFn err = hooks.err ? hooks.err : ErrFn(default_err);
  auto channel = qn::async::channel<StopSignal>();
  qn::async::Sender<StopSignal> sender = std::move(channel.first);
  auto handler = [sender](std::uint32_t control) -> std::uint32_t {
    const ControlAnswer a = answer_control(control);
    if (a.stop) (void)sender.send(StopSignal{});  // a stop already taken: no effect
    return a.answer;
  };
  if (!dispatcher.register_handler(kServiceName, handler)) return 1;
  // A status the service manager could not be told is said once, on the
  // standard error (which it keeps), whichever report failed first.
  bool untold = false;
  const auto tell = [&](const platform::ServiceStatus& status) {
    auto told = dispatcher.set_status(status);
    if (told || untold) return;
    untold = true;
    err(fmt::format("{}\n", told.error().message));
  };
  tell(running_status());

  const std::shared_ptr<qn::Clock> clock = hooks.clock ? hooks.clock : qn::system_clock();
  const auto paced = pace_start(config, hooks, *clock, err);
  if (paced && paced->plan.wait > std::chrono::seconds(0)) {
    err(fmt::format("failed {} times in a row: starting in {} s more\n", paced->plan.record.failures,
                    paced->plan.wait.count()));
    if (stopped_while_waiting(*clock, paced->plan.wait, channel.second, err)) {
      if (auto r = record_clean_stop(paced->folder, paced->plan); !r) err(r.error().message + "\n");
      tell(stopped_status(false));
      return 0;
    }
  }

  auto loaded = hooks.load(config);
  if (!loaded) {
    // Masked for the standard error as the log masks it.
    const std::string message = qn::mask_protected("config: " + loaded.error().message);
    err(message + "\n");
    // No one reads a service's standard error: the log gets it too, in a
    // state directory that passes the check.
    if (hooks.fallback_state_dir) {
      const auto dir = hooks.fallback_state_dir(config);
      auto checked = hooks.check_state_dir ? hooks.check_state_dir(dir) : qn::Result<void>();
      if (!checked) {
        err(checked.error().message + "\n");
      } else if (open_service_log(dir, timings.log_limit)) {
        qn::log::error(kHostTarget, message);
        qn::log::shutdown();
      }
    }
    tell(stopped_status(true));
    return 1;
  }
  if (hooks.check_state_dir) {
    if (auto checked = hooks.check_state_dir(loaded->state_dir); !checked) {
      err(checked.error().message + "\n");
      tell(stopped_status(true));
      return 1;
    }
  }

  open_service_log(loaded->state_dir, timings.log_limit);
  if (paced && paced->plan.wait > std::chrono::seconds(0)) {
    qn::log::info(kHostTarget, fmt::format("failed {} times in a row: started {} s later than systemd's restart",
                                           paced->plan.record.failures, paced->plan.wait.count()));
  }
  int code = 1;
  std::unique_ptr<qn::async::Runtime> runtime;
  try {
    runtime = std::make_unique<qn::async::Runtime>(
        qn::async::RuntimeOptions{.threads = timings.threads, .shutdown_grace = timings.shutdown_grace});
  } catch (const std::exception& e) {
    qn::log::error(kHostTarget, fmt::format("runtime: {}", e.what()));
  }
  if (runtime) {
    try {
      code = runtime->run(run_until_stopped(*loaded, std::move(channel.second), timings.stop_limit));
    } catch (const std::exception& e) {
      qn::log::error(kHostTarget, e.what());
      code = 1;
    }
    abandon(std::move(runtime));
  }
  if (paced && code == 0) {
    if (auto r = record_clean_stop(paced->folder, paced->plan); !r) qn::log::warn(kHostTarget, r.error().message);
  }
  qn::log::shutdown();
  tell(stopped_status(code != 0));
  return code;
}

}  // namespace

int run(const std::optional<std::filesystem::path>& config, platform::ServiceDispatcher& dispatcher,
        const HostHooks& hooks, HostTimings timings) {
  int code = 1;
  auto started = dispatcher.run(kServiceName, [&] { code = service_main(config, dispatcher, hooks, timings); });
  if (!started) {
    const ErrFn err = hooks.err ? hooks.err : ErrFn(default_err);
    err(fmt::format(
        "error: {}: `service` is started by systemd (quarnel-agent install); in a console use `quarnel-agent run`\n",
        started.error().message));
    return 1;
  }
  return code;
}

}  // namespace qn::host
