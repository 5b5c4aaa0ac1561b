#include "agent/dispatch.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "agent/config.hpp"
#include "agent/desktop_cmd.hpp"
#include "agent/journey_run.hpp"
#include "core/log.hpp"

namespace agent {

namespace {

void print_err(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

boost::asio::awaitable<int> dispatch(Cli cli) {
  Command& command = cli.command;
  if (auto* run = std::get_if<RunArgs>(&command)) {
    qn::log::init_console("info");
    auto config = load_run_config(std::move(*run));
    if (!config) {
      print_err(fmt::format("error: {}\n", config.error().message));
      co_return 1;
    }
    // The runner service answers like a service that failed to start.
    qn::log::error("quarnel_agent", "the runner service is not part of this build");
    co_return 1;
  }
  if (auto* journey = std::get_if<JourneyRunArgs>(&command)) {
    qn::log::init_console("warn");
    JourneyRunArgs args = std::move(*journey);
    co_return co_await journey_run(std::move(args));
  }
  if (std::holds_alternative<ExploreArgs>(command)) {
    qn::log::init_console("info");
    print_err("error: exploration is not part of this build (`explore` needs the server client and exploration)\n");
    co_return 1;
  }
  if (auto* apps = std::get_if<DesktopAppsArgs>(&command)) {
    qn::log::init_console("warn");
    DesktopAppsArgs args = *apps;
    co_return co_await desktop::apps(args);
  }
  if (auto* inspect = std::get_if<DesktopInspectArgs>(&command)) {
    qn::log::init_console("warn");
    DesktopInspectArgs args = std::move(*inspect);
    co_return co_await desktop::inspect(std::move(args));
  }
  if (auto* worker = std::get_if<DesktopWorkerArgs>(&command)) {
    co_return desktop::run_worker(worker->paired);
  }
  if (std::holds_alternative<InstallArgs>(command)) {
    print_err("error: installing the runner as a service is not part of this build\n");
    co_return 1;
  }
  if (std::holds_alternative<UninstallArgs>(command)) {
    print_err("error: removing the runner service is not part of this build\n");
    co_return 1;
  }
  print_err(
      "error: no service dispatcher in this build: `service` is started by Windows (quarnel-agent install); in a "
      "console use `quarnel-agent run`\n");
  co_return 1;
}

boost::asio::awaitable<int> async_main(int argc, char** argv) {
  Cli cli = Cli::parse(argc, argv);
  const int code = co_await dispatch(std::move(cli));
  // The process ends here: what is printed is flushed, the run time is not
  // shut down and threads still running end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace agent
