#pragma once
// Starting the desktop worker in another user's session (the desktop user's,
// logged on by autologon), as that user, on its interactive desktop.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/client.hpp"
#include "platform/session.hpp"

namespace qn::desktop::session {

// Starts `program` as "desktop-worker" (never "--paired") as the user logged
// on to session `session_id`, and greets it like client::start_worker. The
// worker's error stream is logged, but its stop-sharing line has no effect
// (start_paired_worker_in_session starts one whose line has it).
// A missing token or a failed start gives "starting the worker in session
// {}: {}" (the session id, the system error). The session is looked for
// among the system's sessions, or among those of `sessions` (an overload
// rather than a default argument: g++ 12 destroys a class-type default
// argument twice when the call is awaited in a coroutine).
//
// The worker is out of its user's reach from its exec on: no other program
// of that user may trace it, read its memory or take its descriptors (its
// pipes to the agent). Started by root as another account, it runs from a
// program that account may not read (platform::program_out_of_reach: the
// program itself when it is so, else a private copy, see ProgramCopies),
// which the kernel keeps it undumpable for; a system that would still let
// the account trace it (fs.suid_dumpable 1) is refused before the start,
// and the started worker is looked at from outside before its first
// request: one that is dumpable or traced is ended and refused ("starting
// the worker in session {}: the worker is within reach of its user's other
// programs: it is traced by process N").
boost::asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(
    std::uint32_t session_id, std::filesystem::path program, client::Timings timings = {});
boost::asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(
    std::uint32_t session_id, std::filesystem::path program, client::Timings timings,
    platform::session::SessionProvider sessions);

// The same as the paired explore command's worker: "desktop-worker
// --paired", whose stop-sharing line sets the client's flag as
// client::start_worker's does (the session's user stops sharing her
// desktop from its tray icon).
boost::asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_paired_worker_in_session(
    std::uint32_t session_id, std::filesystem::path program, client::Timings timings);

// The number of the X display that `display` names when that display is
// this computer's (platform::local_display_number).
std::optional<std::uint32_t> local_display_number(std::string_view display);

// The session of `sessions` that a worker for the X display `display` runs
// in: one whose display is the same display of this computer and whose user
// is known and is not root; an active one first, otherwise the first in
// their order. None when no such session has that display.
std::optional<platform::session::UserSession> session_on_display(
    std::string_view display, const std::vector<platform::session::UserSession>& sessions);

// The desktop worker of a command run in this session on the display
// DISPLAY names (`desktop apps`, `desktop inspect`, a local desktop journey,
// the paired explore command with `paired`). For a user other than root,
// and without DISPLAY, it is client::start_worker's. As root, a program of
// root's connects only to a display of root's own, so:
// - where a logind session of another user holds the display
//   (session_on_display over logind's sessions), the worker runs as that
//   user, in that session (start_worker_in_session, `paired` passed on);
// - otherwise, where the display is root's own (platform::foreign_display),
//   it runs here as root (client::start_worker);
// - otherwise nothing starts, and the error names the display, who serves
//   it and what to do: "{why}, and no logind session of {user} holds it:
//   root runs no program on a display that is not root's own; run the
//   command as {user}, or as root on a display of root's own" (why:
//   platform::ForeignDisplay's text; user: its server, or "the display's
//   user" where no socket tells).
// logind not answering counts as no session holding the display.
boost::asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_here(std::filesystem::path program,
                                                                                   bool paired,
                                                                                   client::Timings timings);

// Where root's worker for the display `display` runs (start_worker_here's
// rule), given logind's sessions (`sessions`: none where logind did not
// answer): in the session of another user that holds the display, here as
// root where the display is root's own, or nowhere, with the refusal's
// text. Blocking (platform::foreign_display).
struct WorkerPlace {
  std::optional<platform::session::UserSession> session;  // in that session, as its user
  std::optional<std::string> refused;                     // nowhere, and why; neither: here, as root
};
WorkerPlace root_worker_place(std::string_view display,
                              const std::optional<std::vector<platform::session::UserSession>>& sessions);

// The file of the desktop's module, which the worker's program loads from
// its own folder.
inline constexpr std::string_view kDesktopModuleFile = "quarnel-desktop-x11.so";

// Where a private copy of the worker's program is kept and what goes with
// it: platform::program_out_of_reach's folder and the files beside the
// program (the desktop's module).
struct ProgramCopies {
  std::filesystem::path folder;
  std::vector<std::string> beside;
};
// platform::default_private_copies() with the desktop's module.
ProgramCopies default_program_copies();

// The same with the private copies in `copies`.
boost::asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(
    std::uint32_t session_id, std::filesystem::path program, client::Timings timings,
    platform::session::SessionProvider sessions, ProgramCopies copies);

}  // namespace qn::desktop::session
