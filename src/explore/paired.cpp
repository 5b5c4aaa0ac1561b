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

asio::awaitable<void> watch_signals(async::ShutdownSignals* signals, std::shared_ptr<std::atomic<int>> caught,
                                    std::shared_ptr<async::Notify> wake) {
  caught->store(co_await signals->wait());
  wake->notify_one();
}

// Runs `op` unless a stop signal comes first: then `op` is cancelled (a call
// to the server ends at its transfer's next progress tick), the answer is
// nullopt and `stopped_by` is the signal. A signal that comes between two
// such steps waits in `signals` for the next wait.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> op, async::ShutdownSignals* signals,
                                                 int& stopped_by) {
  using namespace asio::experimental::awaitable_operators;
  if (!signals) co_return co_await std::move(op);
  auto first = co_await (std::move(op) || signals->wait());
  if (first.index() != 0) {
    stopped_by = std::get<1>(first);
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(first));
}

// The stop signals, caught from the start: a stop before the command has
// paired ends the step in flight (the browser's or worker's start, the
// pairing call) at once, and the command with it. None when they cannot be
// caught, with `error` saying why.
std::unique_ptr<async::ShutdownSignals> catch_stop_signals(const asio::any_io_executor& ex, std::string& error) {
  try {
    return std::make_unique<async::ShutdownSignals>(ex);
  } catch (const boost::system::system_error& e) {
    error = fmt::format("waiting for Ctrl-C: {}", e.code().message());
    return nullptr;
  }
}

// The engines the command lends: the browser, and with --desktop the worker
// in this session with every app.
std::shared_ptr<engines::Engines> make_engines(const Args& args, engines::Hooks hooks) {
  auto mode = args.desktop ? engines::DesktopMode::this_session(true)
                           : engines::DesktopMode::off("not paired with --desktop");
  std::vector<std::string> apps;
  if (args.desktop) apps.push_back("*");
  return engines::Engines::create(browser::launch_options(args), args.sessions, mode, apps, std::move(hooks));
}

// How a step before pairing ended the command: a stop signal (its number),
// or a failure with its text.
struct EarlyEnd {
  int stopped_by = 0;
  std::string error;
};

// Ends what has started on a way out before pairing; the exit code.
asio::awaitable<int> end_before_pairing(engines::Engines& engines, const EarlyEnd& end, const Timings& timings) {
  if (end.stopped_by != 0) {
    print_out("Stopped before pairing.\n");
  } else {
    print_err(fmt::format("error: {}\n", end.error));
  }
  (void)co_await async::with_timeout(timings.stop_engines, engines.shutdown());
  co_return end.stopped_by != 0 ? async::served_exit_code(end.stopped_by) : 1;
}

// The browser now, and with --desktop the worker too. `tray`: whether the
// worker's tray icon offers the stop (workers that do not say are taken to
// have one).
asio::awaitable<std::optional<EarlyEnd>> start_engines(engines::Engines& engines, bool desktop,
                                                       async::ShutdownSignals* signals, bool& tray) {
  int stopped_by = 0;
  auto browser = co_await unless_stopped(engines.browser(), signals, stopped_by);
  if (!browser) co_return EarlyEnd{stopped_by, {}};
  if (!*browser) co_return EarlyEnd{0, browser->error().message};
  browser.reset();
  if (!desktop) co_return std::nullopt;
  auto worker = co_await unless_stopped(engines.desktop(), signals, stopped_by);
  if (!worker) co_return EarlyEnd{stopped_by, {}};
  if (!*worker) co_return EarlyEnd{0, fmt::format("desktop: {}", worker->error().message)};
  tray = (**worker)->hello().tray.value_or(true);
  co_return std::nullopt;
}

// Enrolls with the one-time pairing `code`; `token` gets the runner token,
// held in memory only, for the life of the command.
asio::awaitable<std::optional<EarlyEnd>> pair_with_server(server::ApiClient& client, engines::Engines& engines,
                                                          const std::string& code, async::ShutdownSignals* signals,
                                                          std::string& token) {
  auto desktop = engines.desktop_health();
  auto request = server::enroll_request_for_this_host(engines.browser_health(), std::move(desktop));
  int stopped_by = 0;
  auto enrolled =
      co_await unless_stopped(server::client::enroll(client, code, std::move(request)), signals, stopped_by);
  if (!enrolled) co_return EarlyEnd{stopped_by, {}};
  if (!*enrolled) {
    const auto& e = enrolled->error();
    co_return EarlyEnd{0, e.is_status() && e.status == 401 ? std::string(kInvalidPairingCode) : e.text()};
  }
  token = (*enrolled)->token;
  protect_value("runner_token", token);
  co_return std::nullopt;
}

void print_paired(const Args& args, bool tray) {
  print_out(fmt::format("Paired: this computer is your exploration runner ({} sessions at once, {}).\n",
                        args.sessions, args.desktop ? "pages and apps" : "pages"));
  print_out(fmt::format("The assistant and `quarnelctl journey explore` use it now. Stop with Ctrl-C{}.\n",
                        args.desktop && !tray ? " (this desktop shows no tray icon to stop it from)" : ""));
}

// Unpairs, bounded: a server that does not answer holds the stop no longer
// than `unpair`. A failure is printed; the server removes the runner later.
asio::awaitable<void> unpair_bounded(server::ApiClient& client, const std::string& token, const Timings& timings) {
  print_out("Unpairing\xE2\x80\xA6\n");
  auto unpaired = co_await async::with_timeout(timings.unpair, server::client::unpair(client, token));
  if (!unpaired) {
    print_err(fmt::format("unpairing failed (the server did not answer within {:g}s); the server removes the runner "
                          "after an hour\n",
                          std::chrono::duration<double>(timings.unpair).count()));
  } else if (!*unpaired) {
    print_err(fmt::format("unpairing failed ({}); the server removes the runner after an hour\n",
                          unpaired->error().text()));
  }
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
    co_await clock_of(timings.serve.session).sleep_for(timings.checkin_interval);
  }
}

asio::awaitable<StopCause> wait_for_stop(std::shared_ptr<engines::Engines> engines, async::ShutdownSignals* signals,
                                         std::string signal_error, std::chrono::milliseconds check, Clock* clock) {
  if (!signals) co_return StopCause{StopCause::Kind::ctrl_c, std::move(signal_error)};
  Clock& looks = clock ? *clock : *system_clock();
  auto caught = std::make_shared<std::atomic<int>>(0);
  auto wake = std::make_shared<async::Notify>();
  // The signal's wait is a task of its own, so no look at the tray can make
  // it miss a signal; the flag, not the wake-up, is what counts.
  auto watcher = async::spawn(co_await asio::this_coro::executor, watch_signals(signals, caught, wake));
  for (;;) {
    if (const int sig = caught->load()) co_return StopCause{StopCause::Kind::ctrl_c, std::nullopt, sig};
    (void)co_await within(looks, check, wake->wait());
    if (const int sig = caught->load()) co_return StopCause{StopCause::Kind::ctrl_c, std::nullopt, sig};
    if (co_await engines->stop_sharing_requested()) co_return StopCause{StopCause::Kind::tray, std::nullopt};
  }
}

asio::awaitable<int> run(Args args, Timings timings, engines::Hooks hooks) {
  auto ex = co_await asio::this_coro::executor;
  protect_value("pairing_code", args.pair);
  std::string signal_error;
  std::unique_ptr<async::ShutdownSignals> signals = catch_stop_signals(ex, signal_error);

  server::TlsFiles tls;
  tls.ca_cert = args.ca_cert;
  auto client = server::client::new_client(args.server_url, tls);
  if (!client) {
    print_err(fmt::format("error: {}\n", client.error().message));
    co_return 1;
  }
  auto engines = make_engines(args, std::move(hooks));
  bool tray = false;
  if (auto ended = co_await start_engines(*engines, args.desktop, signals.get(), tray)) {
    co_return co_await end_before_pairing(*engines, *ended, timings);
  }
  std::string token;
  if (auto ended = co_await pair_with_server(*client, *engines, args.pair, signals.get(), token)) {
    co_return co_await end_before_pairing(*engines, *ended, timings);
  }
  print_paired(args, tray);

  // The poll loop and the check-in, until the stop.
  auto state = ExploreState::create(*client, token, engines, args.sessions, std::nullopt, timings.serve);
  auto serving = Serving::start(ex, state);
  auto checkin = async::spawn(ex, checkin_loop(*client, token, engines, args.sessions, timings));
  StopCause cause =
      co_await wait_for_stop(engines, signals.get(), signal_error, timings.stop_check, timings.serve.session.clock);
  if (cause.error) {
    print_err(fmt::format("error: {}\n", *cause.error));
    co_return 1;
  }
  if (cause.kind == StopCause::Kind::tray) print_out("Sharing stopped from the tray icon.\n");

  // Taken down in order: the poll loop and the check-in, the pairing, the
  // request tasks and their sessions (pages close before the browser), then
  // the browser and the worker.
  // The requests under way are cut short at once: a trial run or a session's
  // step that ends after the stop has begun sends nothing as its outcome.
  // The check-in has ended before the pairing goes: one still in flight
  // would otherwise reach the server after it and be refused, and say so.
  // Its wait ends as soon as the abort reaches it, however long the server
  // holds the call.
  co_await serving->stop_requests();
  checkin.abort();
  (void)co_await async::with_timeout(timings.unpair, checkin.wait());
  co_await unpair_bounded(*client, token, timings);
  if (!co_await async::with_timeout(timings.stop_sessions, shut_down(state))) {
    log::warn(kTarget, "exploration sessions did not close in time");
  }
  co_await checkin.wait();
  if (!co_await async::with_timeout(timings.stop_engines, engines->shutdown())) {
    log::warn(kTarget, "the browser or the desktop worker did not close in time");
  }
  co_return cause.kind == StopCause::Kind::ctrl_c ? async::served_exit_code(cause.signal) : 0;
}

}  // namespace qn::explore::paired
