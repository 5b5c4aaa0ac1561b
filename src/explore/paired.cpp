// Paired mode: the explore command, its check-in and its stop.
#include "explore/paired.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "browser/browser.hpp"
#include "core/async/runtime.hpp"
#include "core/async/sync.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/log.hpp"
#include "core/mask.hpp"

namespace qn::explore::paired {

namespace asio = boost::asio;

namespace {

// What the command prints shows neither the pairing code nor the runner
// token, whatever an error echoed.
void print_out(const std::string& text) {
  std::fputs(mask_protected(text).c_str(), stdout);
  std::fflush(stdout);
}

void print_err(const std::string& text) {
  std::fputs(mask_protected(text).c_str(), stderr);
  std::fflush(stderr);
}

asio::awaitable<void> watch_signals(async::ShutdownSignals* signals, std::shared_ptr<std::atomic<bool>> caught,
                                    std::shared_ptr<async::Notify> wake) {
  (void)co_await signals->wait();
  caught->store(true);
  wake->notify_one();
}

// Runs `op` unless a stop signal comes first: then `op` is cancelled (a call
// to the server ends at its transfer's next progress tick) and the answer is
// nullopt. A signal that comes between two such steps waits in `signals` for
// the next wait.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> op, async::ShutdownSignals* signals) {
  using namespace asio::experimental::awaitable_operators;
  if (!signals) co_return co_await std::move(op);
  auto first = co_await (std::move(op) || signals->wait());
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

Health health(const server::BrowserHealth& browser, const server::DesktopHealth& desktop) {
  if (!browser.available) {
    return {"failed", fmt::format("browser: {}", browser.message.value_or("chromium is not running"))};
  }
  if (desktop.enabled && !desktop.available) {
    return {"degraded", fmt::format("desktop: {}", desktop.message.value_or("not available"))};
  }
  return {"healthy", std::nullopt};
}

server::CheckinRequest checkin_request(const engines::Engines& engines, std::uint32_t sessions) {
  server::CheckinRequest request;
  request.desktop = engines.desktop_health();
  request.browser = engines.browser_health();
  const Health h = health(request.browser, request.desktop);
  request.applied_artifact = std::nullopt;
  request.health = h.status;
  request.message = h.message;
  request.results_dropped = 0;
  request.explore = server::ExploreFacts{sessions};
  return request;
}

asio::awaitable<void> checkin_loop(server::ApiClient client, std::string token,
                                   std::shared_ptr<engines::Engines> engines, std::uint32_t sessions,
                                   Timings timings) {
  for (;;) {
    server::CheckinRequest request = checkin_request(*engines, sessions);
    auto answer = co_await server::client::checkin(client, token, std::move(request));
    if (!answer) log::warn(kTarget, fmt::format("checkin: {}", answer.error().text()));
    co_await async::sleep_for(timings.checkin_interval);
  }
}

asio::awaitable<StopCause> wait_for_stop(std::shared_ptr<engines::Engines> engines, async::ShutdownSignals* signals,
                                         std::string signal_error, std::chrono::milliseconds check) {
  if (!signals) co_return StopCause{StopCause::Kind::ctrl_c, std::move(signal_error)};
  auto caught = std::make_shared<std::atomic<bool>>(false);
  auto wake = std::make_shared<async::Notify>();
  // The signal's wait is a task of its own, so no look at the tray can make
  // it miss a signal; the flag, not the wake-up, is what counts.
  auto watcher = async::spawn(co_await asio::this_coro::executor, watch_signals(signals, caught, wake));
  for (;;) {
    if (caught->load()) co_return StopCause{StopCause::Kind::ctrl_c, std::nullopt};
    (void)co_await async::with_timeout(check, wake->wait());
    if (caught->load()) co_return StopCause{StopCause::Kind::ctrl_c, std::nullopt};
    if (co_await engines->stop_sharing_requested()) co_return StopCause{StopCause::Kind::tray, std::nullopt};
  }
}

asio::awaitable<int> run(Args args, Timings timings, engines::Hooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  protect_value("pairing_code", args.pair);
  // Caught from the start: a stop before the command has paired ends the
  // step in flight (the browser's or worker's start, the pairing call) at
  // once, and the command with it.
  std::unique_ptr<async::ShutdownSignals> signals;
  std::string signal_error;
  try {
    signals = std::make_unique<async::ShutdownSignals>(ex);
  } catch (const boost::system::system_error& e) {
    signal_error = fmt::format("waiting for Ctrl-C: {}", e.code().message());
  }

  // 1. The server's client.
  server::TlsFiles tls;
  tls.ca_cert = args.ca_cert;
  auto client = server::client::new_client(args.server_url, tls);
  if (!client) {
    print_err(fmt::format("error: {}\n", client.error().message));
    co_return 1;
  }
  // 2. The engines.
  auto mode = args.desktop ? engines::DesktopMode::this_session(true)
                           : engines::DesktopMode::off("not paired with --desktop");
  std::vector<std::string> apps;
  if (args.desktop) apps.push_back("*");
  auto engines = engines::Engines::create(browser::launch_options(args), args.sessions, mode, apps, std::move(hooks));
  // Ends what has started on a way out before pairing.
  auto fail = [&](std::string text) -> asio::awaitable<int> {
    print_err(fmt::format("error: {}\n", text));
    (void)co_await async::with_timeout(timings.stop_engines, engines->shutdown());
    co_return 1;
  };
  auto stopped_early = [&]() -> asio::awaitable<int> {
    print_out("Stopped before pairing.\n");
    (void)co_await async::with_timeout(timings.stop_engines, engines->shutdown());
    co_return 0;
  };

  // 3. The browser now; 4. with --desktop the worker too.
  auto browser = co_await unless_stopped(engines->browser(), signals.get());
  if (!browser) co_return co_await stopped_early();
  if (!*browser) {
    std::string text = browser->error().message;
    co_return co_await fail(std::move(text));
  }
  browser.reset();
  // Whether the worker's tray icon offers the stop; workers that do not say
  // are taken to have one.
  bool tray = false;
  if (args.desktop) {
    auto worker = co_await unless_stopped(engines->desktop(), signals.get());
    if (!worker) co_return co_await stopped_early();
    if (!*worker) {
      std::string text = fmt::format("desktop: {}", worker->error().message);
      co_return co_await fail(std::move(text));
    }
    tray = (**worker)->hello().tray.value_or(true);
  }
  // 5., 6. Pairing.
  auto desktop = engines->desktop_health();
  auto request = server::enroll_request_for_this_host(engines->browser_health(), std::move(desktop));
  auto enrolled = co_await unless_stopped(server::client::enroll(*client, args.pair, std::move(request)),
                                          signals.get());
  if (!enrolled) co_return co_await stopped_early();
  if (!*enrolled) {
    const auto& e = enrolled->error();
    std::string text = e.is_status() && e.status == 401 ? std::string(kInvalidPairingCode) : e.text();
    co_return co_await fail(std::move(text));
  }
  // Held in memory only, for the life of the command.
  const std::string token = (*enrolled)->token;
  protect_value("runner_token", token);
  enrolled.reset();

  // 7. Paired.
  print_out(fmt::format("Paired: this computer is your exploration runner ({} sessions at once, {}).\n",
                        args.sessions, args.desktop ? "pages and apps" : "pages"));
  print_out(fmt::format("The assistant and `quarnelctl journey explore` use it now. Stop with Ctrl-C{}.\n",
                        args.desktop && !tray ? " (this desktop shows no tray icon to stop it from)" : ""));

  // 8., 9. The poll loop, then the check-in.
  auto state = ExploreState::create(*client, token, engines, args.sessions, std::nullopt, timings.serve);
  auto serving = Serving::start(ex, state);
  auto checkin = async::spawn(ex, checkin_loop(*client, token, engines, args.sessions, timings));

  // 10. The stop.
  StopCause cause = co_await wait_for_stop(engines, signals.get(), signal_error, timings.stop_check);
  if (cause.error) {
    print_err(fmt::format("error: {}\n", *cause.error));
    co_return 1;
  }
  if (cause.kind == StopCause::Kind::tray) print_out("Sharing stopped from the tray icon.\n");

  // 11. The loop, then the check-in.
  serving->stop_loop();
  checkin.abort();
  // 12., 13. Unpairing, bounded: a server that does not answer holds the
  // stop no longer than `unpair`.
  print_out("Unpairing\xE2\x80\xA6\n");
  auto unpaired = co_await async::with_timeout(timings.unpair, server::client::unpair(*client, token));
  if (!unpaired) {
    print_err(fmt::format("unpairing failed (the server did not answer within {:g}s); the server removes the runner "
                          "after an hour\n",
                          std::chrono::duration<double>(timings.unpair).count()));
  } else if (!*unpaired) {
    print_err(fmt::format("unpairing failed ({}); the server removes the runner after an hour\n",
                          unpaired->error().text()));
  }
  // The request tasks and their sessions (pages close before the browser).
  if (!co_await async::with_timeout(timings.stop_sessions, shut_down(state))) {
    log::warn(kTarget, "exploration sessions did not close in time");
  }
  co_await checkin.wait();
  // 14., 15. The browser, then the worker.
  if (!co_await async::with_timeout(timings.stop_engines, engines->shutdown())) {
    log::warn(kTarget, "the browser or the desktop worker did not close in time");
  }
  co_return 0;
}

}  // namespace qn::explore::paired
