#pragma once
// Starting the desktop worker in another user's session (the desktop user's,
// logged on by autologon), as that user, on its interactive desktop.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>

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
boost::asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(
    std::uint32_t session_id, std::filesystem::path program, client::Timings timings = {});
boost::asio::awaitable<Result<client::DesktopClientPtr, DesktopError>> start_worker_in_session(
    std::uint32_t session_id, std::filesystem::path program, client::Timings timings,
    platform::session::SessionProvider sessions);

}  // namespace qn::desktop::session
