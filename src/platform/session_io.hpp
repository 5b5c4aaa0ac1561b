#pragma once
// Starts under another account from a coroutine: the counterparts of
// spawn_as_user and spawn_as_local_service (platform/session.hpp) that never
// block the calling thread while the child prepares its exec. Between its
// switch of user and its exec the child already belongs to the account,
// which may stop it there; these wait for the exec asynchronously and give
// up after the child's start limit (see async_spawn in
// platform/process_io.hpp). Include this only where the coroutines are
// written; platform/session.hpp stays Asio-free.
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/session.hpp"

namespace qn::platform::session {

// spawn_as_user without blocking the calling thread; the same child, pipes,
// errors and ownership. The descriptors in `pass` stay the caller's, open
// until the start has returned.
boost::asio::awaitable<Result<UserProcess>> async_spawn_as_user(UserToken token, std::filesystem::path program,
                                                                std::vector<std::string> args,
                                                                std::optional<std::string> desktop,
                                                                std::vector<PassedHandle> pass = {});

// spawn_as_local_service without blocking the calling thread.
boost::asio::awaitable<Result<UserProcess>> async_spawn_as_local_service(std::filesystem::path program,
                                                                         std::vector<std::string> args,
                                                                         std::vector<PassedHandle> pass = {});

}  // namespace qn::platform::session
