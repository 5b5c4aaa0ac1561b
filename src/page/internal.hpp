#pragma once
// Helpers shared by the page driver's sources; not for other users.
#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_member.hpp"
#include "page/page.hpp"

namespace qn::page::detail {

// A command on the page's session with the DevTools error kept as it is.
boost::asio::awaitable<Result<nlohmann::json, browser::CdpError>> call_raw(const Page& page, std::string_view method,
                                                          nlohmann::json params);

// Commands on the page's session sent back to back (browser::cdp::send_commands): one
// round trip for all; one result per command, in order.
boost::asio::awaitable<std::vector<Result<nlohmann::json, browser::CdpError>>> call_batch(const Page& page,
                                                                         std::vector<browser::CdpCommand> commands);

// A JSON value as a successful result (a JSON value converts to anything, so
// the result cannot be made from it implicitly).
inline Result<nlohmann::json, run::OpError> json_ok(nlohmann::json value) {
  return Result<nlohmann::json, run::OpError>(boost::system::in_place_value, std::move(value));
}

// An empty argument list (braced lists cannot appear in a co_await).
inline std::vector<nlohmann::json> no_arguments() { return {}; }

// A failure record of the run: no line, not a stop, result error.
run::RunFailure run_error(std::string message);

}  // namespace qn::page::detail
