#include "agent/dispatch.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include "agent/config.hpp"
#include "agent/desktop_cmd.hpp"
#include "agent/journey_run.hpp"
#include "agent/run_command.hpp"
#include "agent/stop_gate.hpp"
#include "browser/browser.hpp"
#include "core/async/pool.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"
#include "explore/paired.hpp"
#include "host/install.hpp"
#include "host/service_host.hpp"
#include "platform/accounts.hpp"
#include "platform/console.hpp"
#include "platform/file_security.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "server/state.hpp"
#include "service/restarts.hpp"

namespace qn::agent {

namespace {

// Standard error shows no token the agent holds, whatever an error echoed.
void print_err(const std::string& text) {
  std::fputs(qn::mask_protected(text).c_str(), stderr);
  std::fflush(stderr);
}

// install and uninstall on this system's service manager, files and console.
int install_command(const std::variant<qn::host::InstallRequest, UninstallArgs>& args) {
  auto accounts = qn::platform::system_accounts();
  auto services = qn::platform::system_service_control();
  qn::platform::SystemFiles files;
  auto console = qn::platform::system_console();
  qn::host::InstallContext ctx;
  ctx.accounts = accounts.get();
  ctx.services = services.get();
  ctx.files = &files;
  ctx.console = console.get();
  ctx.env = [](std::string_view name) { return process_env(name); };
  ctx.sleep = [clock = qn::system_clock()](std::chrono::milliseconds d) { clock->sleep(d); };
  ctx.load_config = [](const std::filesystem::path& path) -> qn::Result<void> {
    auto config = load_config(path);
    if (!config) return config.error();
    return {};
  };
  ctx.read_settings = [](const std::filesystem::path& path) { return read_install_settings(path); };
  const auto layout = qn::host::Layout::system();
  const auto result = std::holds_alternative<qn::host::InstallRequest>(args)
                          ? qn::host::install(std::get<qn::host::InstallRequest>(args), layout, ctx)
                          : qn::host::uninstall(std::get<UninstallArgs>(args).purge, layout, ctx);
  if (!result) {
    print_err(fmt::format("error: {}\n", result.error().message));
    return 1;
  }
  return 0;
}

int service_command(const ServiceArgs& args) {
  qn::host::HostHooks hooks;
  hooks.load = [](const std::optional<std::filesystem::path>& path) -> qn::Result<qn::host::LoadedService> {
    auto config = load_config(path);
    if (!config) return config.error();
    qn::host::LoadedService loaded;
    loaded.state_dir = config->state_dir;
    // The host's stop drops run() where it waits, then awaits stop().
    auto session = std::make_shared<RunnerSession>(std::make_shared<const AgentConfig>(std::move(*config)));
    loaded.run = [session] { return session->run(); };
    loaded.stop = [session] { return session->stop(); };
    return loaded;
  };
  // A configuration that cannot be loaded is still logged: in the state
  // directory the file names when it can be read that far, else the default.
  hooks.fallback_state_dir = [](const std::optional<std::filesystem::path>& path) {
    auto file = read_file_config(path ? *path : state::default_config_path());
    if (file && file->state_dir) return *file->state_dir;
    return state::default_state_dir();
  };
  hooks.check_state_dir = [](const std::filesystem::path& dir) { return qn::server::state::prepare_state_dir(dir); };
  // What the unit hands the service for pacing its restarts: the delays, the
  // reset period and the runtime folder that keeps the record of failures
  // (the unit's one; systemd lists several joined by ":").
  hooks.restart_policy = qn::service::policy_from_env(process_env(qn::platform::kRestartDelaysVar),
                                                      process_env(qn::platform::kRestartResetVar));
  if (auto dirs = process_env(qn::platform::kRuntimeDirVar)) {
    const std::string first = dirs->substr(0, dirs->find(':'));
    if (!first.empty()) hooks.restart_dir = first;
  }
  auto dispatcher = qn::platform::system_dispatcher();
  return qn::host::run(args.config, *dispatcher, hooks);
}

// How long the exit on a stop signal may spend removing folders.
constexpr std::chrono::milliseconds kSignalCleanupLimit{2000};
// How long a normal exit waits for profile folders still being removed.
constexpr std::chrono::milliseconds kExitCleanupLimit{5000};

// A stop signal (Ctrl-C, SIGTERM, a closed terminal's SIGHUP, Ctrl-\'s
// SIGQUIT): the process still ends at once, with 128 + the signal's
// number, but nothing it started is left behind: every child process (the
// whole group of Chromium: zygote, renderers, crash handler) is killed and the
// profile folders are removed first, within a short bound. Nothing of the
// command's run is written as its outcome once the stop has begun
// (stop_gate.hpp): what the kill makes of the run is not the run's.
// The process ends once, through whichever of the two ends claims it first:
// a stop signal or the command's own end. A stop signal kills the children,
// and the command may end because of that and try to exit with its own code
// while the signal's cleanup is still under way; the loser waits for the
// winner's exit instead.
std::atomic<bool> g_exit_claimed{false};

bool claim_exit() noexcept { return !g_exit_claimed.exchange(true); }

[[noreturn]] void wait_for_the_other_exit() {
  for (;;) qn::system_clock()->sleep(std::chrono::hours(1));
}

[[noreturn]] void exit_on_signal(int sig) {
  if (!claim_exit()) wait_for_the_other_exit();
  begin_stop();
  // What was printed stays; the lines the command's threads would still print
  // (a step that fails because its browser was just killed) do not come.
  std::fflush(stdout);
  std::fflush(stderr);
  qn::platform::silence_standard_output();
  // No folder and no process is made after this point, so that the kill and
  // the removal below find every one there is.
  qn::browser::close_profile_dirs();
  qn::platform::refuse_new_children();
  qn::platform::kill_all_children();
  (void)qn::browser::settle_profile_dirs(kSignalCleanupLimit);
  end_process(128 + sig);
}

// Catches the stop signals from now on (a signal that comes before the wait
// is not lost) and ends the process by exit_on_signal.
boost::asio::awaitable<void> watch_stop_signals() {
  qn::async::ShutdownSignals signals(co_await boost::asio::this_coro::executor);
  const int sig = co_await signals.wait();
  exit_on_signal(sig);
}

// Commands that start processes or make folders end through exit_on_signal.
void catch_stop_signals(const boost::asio::any_io_executor& ex) {
  qn::async::spawn(ex, watch_stop_signals()).detach();
}

}  // namespace

boost::asio::awaitable<int> dispatch(Cli cli, qn::desktop_backend::Opener open_desktop) {
  Command& command = cli.command;
  if (auto* run = std::get_if<RunArgs>(&command)) {
    qn::log::init_console("info");
    auto config = load_run_config(std::move(*run));
    if (!config) {
      print_err(fmt::format("error: {}\n", config.error().message));
      co_return 1;
    }
    co_return co_await run_command(std::move(*config));
  }
  if (auto* journey = std::get_if<JourneyRunArgs>(&command)) {
    qn::log::init_console("warn");
    catch_stop_signals(co_await boost::asio::this_coro::executor);
    JourneyRunArgs args = std::move(*journey);
    co_return co_await journey_run(std::move(args));
  }
  if (auto* explore = std::get_if<qn::explore::paired::Args>(&command)) {
    qn::log::init_console("info");
    qn::explore::paired::Args args = std::move(*explore);
    co_return co_await qn::explore::paired::run(std::move(args));
  }
  if (auto* apps = std::get_if<DesktopAppsArgs>(&command)) {
    qn::log::init_console("warn");
    catch_stop_signals(co_await boost::asio::this_coro::executor);
    DesktopAppsArgs args = *apps;
    co_return co_await desktop::apps(args);
  }
  if (auto* inspect = std::get_if<DesktopInspectArgs>(&command)) {
    qn::log::init_console("warn");
    catch_stop_signals(co_await boost::asio::this_coro::executor);
    DesktopInspectArgs args = std::move(*inspect);
    co_return co_await desktop::inspect(std::move(args));
  }
  if (auto* worker = std::get_if<DesktopWorkerArgs>(&command)) {
    co_return desktop::run_worker(open_desktop, worker->paired);
  }
  if (auto* install = std::get_if<qn::host::InstallRequest>(&command)) {
    co_return install_command(*install);
  }
  if (auto* uninstall = std::get_if<UninstallArgs>(&command)) {
    co_return install_command(*uninstall);
  }
  co_return service_command(std::get<ServiceArgs>(command));
}

void end_process(int code) {
  // Threads of the run time and of the blocking pool may still be at work
  // (a lookup that an ended task no longer waits for, a script thread that
  // was abandoned): nothing they use is destroyed under them, neither static
  // objects nor what exit handlers shut down. They end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

boost::asio::awaitable<int> async_main(int argc, char** argv, qn::desktop_backend::Opener open_desktop) {
  int code = kFailedCode;
  try {
    Cli cli = Cli::parse(argc, argv);
    code = co_await dispatch(std::move(cli), std::move(open_desktop));
  } catch (const std::exception& e) {
    // A command that failed by an exception ends like the others: returned
    // to main, it would run the exit handlers with the threads still at work.
    print_err(fmt::format("error: {}\n", e.what()));
  }
  if (!claim_exit()) wait_for_the_other_exit();
  // Profile folders whose removal is still under way are waited for (bounded):
  // the exit must not cut it short and leave them behind. A browser start
  // still at work makes none after this.
  qn::browser::close_profile_dirs();
  if (qn::browser::listed_profile_dirs() > 0) {
    (void)co_await qn::async::blocking([] { return qn::browser::settle_profile_dirs(kExitCleanupLimit); });
  }
  end_process(code);
}

}  // namespace qn::agent
