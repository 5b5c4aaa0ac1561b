#include "desktop/session.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include "core/async/pool.hpp"
#include "core/async/task.hpp"
#include "platform/out_of_reach.hpp"
#include "platform/process_io.hpp"
#include "platform/session.hpp"
#include "platform/session_io.hpp"

namespace qn::desktop::session {

namespace asio = boost::asio;
namespace ps = platform::session;

namespace {

// The start itself; start_worker_in_session hands it the session provider
// from a named value (g++ 12 mis-copies class temporaries passed straight
// into a coroutine).
asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_in_session(std::uint32_t session_id,
                                                                           std::filesystem::path program,
                                                                           client::Timings timings,
                                                                           ps::SessionProvider sessions,
                                                                           ProgramCopies copies) {
  auto failed = [&](const qn::Error& e) {
    return DesktopError::worker(fmt::format("starting the worker in session {}: {}", session_id, e.text()));
  };
  // The session's facts come from logind over D-Bus and from looking at the
  // user's places on a thread of the user's own: blocking work, done on the
  // blocking pool and never on a thread that serves the agent.
  auto lookup = [session_id, sessions = std::move(sessions)] { return ps::session_user_token(session_id, sessions); };
  auto token = co_await async::blocking(std::move(lookup));
  if (!token) co_return failed(token.error());
  const std::uint32_t uid = token->uid;
  const bool other_account = uid != ::geteuid();
  if (other_account) {
    // The user may run anything besides: the worker must be out of the
    // reach of the user's other programs from its exec on.
    if (auto setting = platform::check_trace_setting(); !setting) co_return failed(setting.error());
    auto prepare = [program, copies = std::move(copies)] {
      return platform::program_out_of_reach(program, copies.folder, copies.beside);
    };
    auto prepared = co_await async::blocking(std::move(prepare));
    if (!prepared) co_return failed(prepared.error());
    program = std::move(*prepared);
  }
  // The account may stop its worker before the worker's exec: that wait
  // never holds the agent's thread, and it is bounded.
  std::vector<std::string> args{"desktop-worker"};
  auto started = co_await ps::async_spawn_as_user(std::move(*token), program, std::move(args));
  if (!started) co_return failed(started.error());
  if (other_account) {
    // Looked at from outside before anything is sent to it.
    if (auto checked = platform::check_out_of_reach(started->process.native(), uid); !checked) {
      ps::terminate_process(std::move(started->process));
      co_return failed(qn::make_error("the worker is within reach of its user's other programs: " +
                                      checked.error().text()));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // No flag: such a worker cannot end a paired session.
  auto reasons = std::make_shared<client::WorkerErrors>();
  async::spawn(ex, client::read_lines(std::move(started->stderr_pipe), nullptr, reasons, client::error_budget(timings),
                                      timings.error_reading))
      .detach();
  co_return co_await client::connect(std::move(started->stdin_pipe), std::move(started->stdout_pipe),
                                     client::WorkerProcess(std::move(started->process)), timings, reasons);
}

}  // namespace

std::optional<std::uint32_t> local_display_number(std::string_view display) {
  const std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = display.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  std::string_view rest = display.substr(colon + 1);
  // The screen does not change the display.
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
    const std::string_view screen = rest.substr(dot + 1);
    if (screen.empty() || screen.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  for (char c : rest) number = number * 10 + static_cast<std::uint32_t>(c - '0');
  return number;
}

std::optional<ps::UserSession> session_on_display(std::string_view display, const std::vector<ps::UserSession>& sessions) {
  const auto number = local_display_number(display);
  if (!number) return std::nullopt;
  std::optional<ps::UserSession> first;
  for (const auto& s : sessions) {
    if (!s.uid || *s.uid == 0 || local_display_number(s.display) != number) continue;
    if (s.state == ps::SessionState::Active) return s;
    if (!first) first = s;
  }
  return first;
}

ProgramCopies default_program_copies() {
  return ProgramCopies{platform::default_private_copies(), {std::string(kDesktopModuleFile)}};
}

asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(std::uint32_t session_id,
                                                                                  std::filesystem::path program,
                                                                                  client::Timings timings) {
  ps::SessionProvider system_sessions;  // empty: the system's
  return start_in_session(session_id, std::move(program), timings, std::move(system_sessions),
                          default_program_copies());
}

asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(std::uint32_t session_id,
                                                                                  std::filesystem::path program,
                                                                                  client::Timings timings,
                                                                                  ps::SessionProvider sessions) {
  return start_in_session(session_id, std::move(program), timings, std::move(sessions), default_program_copies());
}

asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(std::uint32_t session_id,
                                                                                  std::filesystem::path program,
                                                                                  client::Timings timings,
                                                                                  ps::SessionProvider sessions,
                                                                                  ProgramCopies copies) {
  return start_in_session(session_id, std::move(program), timings, std::move(sessions), std::move(copies));
}

}  // namespace qn::desktop::session
