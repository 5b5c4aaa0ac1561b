#pragma once
// Paired mode: `quarnel-agent explore --pair CODE` lends this computer to the
// assistant until a stop signal (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) or the
// desktop worker's tray asks to stop sharing. It enrolls with the one-time pairing code, keeps the runner
// token in memory only, runs the exploration poll loop and a check-in every
// 60 seconds, and on the stop unpairs and takes everything down in order:
// poll loop, check-in, unpair (for at most 5 seconds), request tasks and
// sessions, browser, worker. A stop before it has paired ends the step in
// flight (a start, the pairing call) at once and the command with it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/runtime.hpp"
#include "engines/engines.hpp"
#include "explore/paired_args.hpp"
#include "explore/serve.hpp"
#include "server/client.hpp"

namespace qn::explore::paired {

inline constexpr std::string_view kTarget = "quarnel_agent::paired";

// The limits of paired mode. Its check-ins and its looks for the tray's stop
// are timed on serve.session.clock, the clock of all exploration.
struct Timings {
  std::chrono::milliseconds checkin_interval{std::chrono::seconds(60)};
  // How often the tray's stop request is looked for.
  std::chrono::milliseconds stop_check{500};
  // Bounds of the stop: the unpairing call, the request tasks and sessions,
  // then the engines.
  std::chrono::milliseconds unpair{std::chrono::seconds(5)};
  std::chrono::milliseconds stop_sessions{std::chrono::seconds(15)};
  std::chrono::milliseconds stop_engines{std::chrono::seconds(15)};
  ServeTimings serve{};
};

// The health a paired runner reports: "failed" without a browser (pages are
// what it is paired for), "degraded" when it was paired with --desktop and
// the desktop cannot be driven, else "healthy"; the message says why.
struct Health {
  std::string status;
  std::optional<std::string> message;
  friend bool operator==(const Health&, const Health&) = default;
};
Health health(const server::BrowserHealth& browser, const server::DesktopHealth& desktop);

// The check-in of a paired runner from the engines' present facts.
server::CheckinRequest checkin_request(const engines::Engines& engines, std::uint32_t sessions);

// Checks in every checkin_interval (the server's answer is not used); a
// failure is logged as "checkin: {}". Never returns.
boost::asio::awaitable<void> checkin_loop(server::ApiClient client, std::string token,
                                          std::shared_ptr<engines::Engines> engines, std::uint32_t sessions,
                                          Timings timings = {});

struct StopCause {
  enum class Kind : std::uint8_t { ctrl_c, tray };
  Kind kind = Kind::ctrl_c;
  std::optional<std::string> error;  // ctrl_c: the stop signals could not be caught
  int signal = 0;                    // ctrl_c: the stop signal caught
};

// Waits for a stop signal on `signals` (none: they could not be caught,
// `signal_error` says why) or the worker's stop-sharing request, looked for
// every `check` of `clock` (none: the system's).
boost::asio::awaitable<StopCause> wait_for_stop(std::shared_ptr<engines::Engines> engines,
                                                async::ShutdownSignals* signals, std::string signal_error,
                                                std::chrono::milliseconds check, Clock* clock = nullptr);

inline constexpr std::string_view kInvalidPairingCode =
    "the pairing code is invalid, used or expired; create a new one on the Journeys page";

// The whole command; returns its exit code (after a stop, also one before it
// paired: async::served_exit_code of the signal, 0 after the tray's; 1 when
// it could not pair or could not wait for the stop). Prints its lines on standard output and
// its failures on standard error.
boost::asio::awaitable<int> run(Args args, Timings timings = {}, engines::Hooks hooks = {});

}  // namespace qn::explore::paired
