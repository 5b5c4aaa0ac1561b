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
// worker's error stream is logged, but its stop-sharing line has no effect.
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

// The number of the X display that `display` names (DISPLAY's form
// "[host]:number[.screen]") when that display is this computer's: no host,
// or "unix". None for a display on another host (any other host name,
// "localhost" included, is reached over the network) and for a text not of
// that form. ":0", ":0.0" and "unix:0" are all display 0.
std::optional<std::uint32_t> local_display_number(std::string_view display);

// The session of `sessions` that a worker for the X display `display` runs
// in: one whose display is the same display of this computer and whose user
// is known and is not root; an active one first, otherwise the first in
// their order. None when no such session has that display.
std::optional<platform::session::UserSession> session_on_display(
    std::string_view display, const std::vector<platform::session::UserSession>& sessions);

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
