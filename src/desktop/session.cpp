#include "desktop/session.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>

#include "core/async/pool.hpp"
#include "core/async/task.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/display_server.hpp"
#include "platform/logind.hpp"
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
                                                                           ProgramCopies copies, bool paired) {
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
  if (paired) args.emplace_back("--paired");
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
  // Only a paired worker's stop-sharing line has a flag to set: another
  // cannot end a paired session.
  auto flag = paired ? std::make_shared<std::atomic<bool>>(false) : nullptr;
  auto reasons = std::make_shared<client::WorkerErrors>();
  async::spawn(ex, client::read_lines(std::move(started->stderr_pipe), flag, reasons, client::error_budget(timings),
                                      timings.error_reading))
      .detach();
  auto connected = co_await client::connect(std::move(started->stdin_pipe), std::move(started->stdout_pipe),
                                            client::WorkerProcess(std::move(started->process)), timings, reasons);
  if (!connected) co_return connected.error();
  if (flag) adopt_stop_sharing(**connected, std::move(flag));
  co_return std::move(*connected);
}

// What root's refusal says: why the display is not root's, and what to do.
std::string refusal(const platform::ForeignDisplay& foreign) {
  if (foreign.server) {
    const std::string who = foreign.server->shown();
    return fmt::format("{}, and no logind session of {} holds it: root runs no program on another user's display; run "
                       "the command as {}, or as root on a display of root's own",
                       foreign.text, who, who);
  }
  return fmt::format("{}: root runs no program on a display it cannot tell is root's own; run the command as the "
                     "display's user, or as root on a display of root's own",
                     foreign.text);
}

// logind's sessions; none where it does not answer.
std::optional<std::vector<ps::UserSession>> logind_sessions() {
  auto found = platform::logind::list_sessions();
  if (!found) {
    log::debug("desktop", fmt::format("no logind session is looked for: {}", found.error().text()));
    return std::nullopt;
  }
  std::vector<ps::UserSession> sessions;
  for (const auto& entry : *found) sessions.push_back(ps::session_from_logind(entry));
  return sessions;
}

// The worker of start_worker_here; a plain function hands it its timings
// from a named value.
asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_here(std::filesystem::path program, bool paired,
                                                                     client::Timings timings) {
  const char* value = ::geteuid() == 0 ? std::getenv("DISPLAY") : nullptr;
  if (value == nullptr || *value == '\0') co_return co_await client::start_worker(std::move(program), paired, timings);
  std::string display(value);
  // logind and the kernel are asked on the blocking pool: logind may be slow
  // to answer, and the account database remote.
  auto look = [display] { return root_worker_place(display, logind_sessions()); };
  WorkerPlace place = co_await async::blocking(std::move(look));
  if (place.refused) co_return DesktopError::worker(std::move(*place.refused));
  if (place.session) {
    log::debug("desktop", fmt::format("the worker runs as {} in session {} ({}) on display {}",
                                      utf8::lossy(place.session->user), place.session->id,
                                      utf8::lossy(place.session->name), utf8::lossy(display)));
    const std::uint32_t id = place.session->id;
    if (paired) co_return co_await start_paired_worker_in_session(id, std::move(program), timings);
    co_return co_await start_worker_in_session(id, std::move(program), timings);
  }
  co_return co_await client::start_worker(std::move(program), paired, timings);
}

}  // namespace

std::optional<std::uint32_t> local_display_number(std::string_view display) {
  return platform::local_display_number(display);
}

WorkerPlace root_worker_place(std::string_view display, const std::optional<std::vector<ps::UserSession>>& sessions) {
  WorkerPlace place;
  if (sessions) place.session = session_on_display(display, *sessions);
  if (place.session) return place;
  if (auto foreign = platform::foreign_display(display)) place.refused = refusal(*foreign);
  return place;
}

asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_here(std::filesystem::path program,
                                                                            bool paired, client::Timings timings) {
  return start_here(std::move(program), paired, timings);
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
                          default_program_copies(), false);
}

asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_paired_worker_in_session(
    std::uint32_t session_id, std::filesystem::path program, client::Timings timings) {
  ps::SessionProvider system_sessions;  // empty: the system's
  return start_in_session(session_id, std::move(program), timings, std::move(system_sessions),
                          default_program_copies(), true);
}

asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(std::uint32_t session_id,
                                                                                  std::filesystem::path program,
                                                                                  client::Timings timings,
                                                                                  ps::SessionProvider sessions) {
  return start_in_session(session_id, std::move(program), timings, std::move(sessions), default_program_copies(),
                          false);
}

asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(std::uint32_t session_id,
                                                                                  std::filesystem::path program,
                                                                                  client::Timings timings,
                                                                                  ps::SessionProvider sessions,
                                                                                  ProgramCopies copies) {
  return start_in_session(session_id, std::move(program), timings, std::move(sessions), std::move(copies), false);
}

}  // namespace qn::desktop::session
