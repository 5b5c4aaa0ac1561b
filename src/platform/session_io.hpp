#pragma once
// Starts under another account from a coroutine: the counterpart of
// spawn_as_user (platform/session.hpp) that never blocks the calling thread
// while the child prepares its exec. Between its switch of user and its exec
// the child already belongs to the account, which may stop it there; this
// waits for the exec asynchronously and gives up after the child's start
// limit (see async_spawn in platform/process_io.hpp). Include this only
// where the coroutines are written; platform/session.hpp stays Asio-free.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/session.hpp"

namespace qn::platform::session {

// spawn_as_user without blocking the calling thread; the same child, pipes,
// errors and ownership. The descriptors in `pass` stay the caller's, open
// until the start has returned.
boost::asio::awaitable<Result<UserProcess>> async_spawn_as_user(UserToken token, std::filesystem::path program,
                                                                std::vector<std::string> args,
                                                                std::vector<PassedHandle> pass = {});

}  // namespace qn::platform::session
