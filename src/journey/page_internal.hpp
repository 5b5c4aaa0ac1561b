#pragma once
// Helpers shared by the page driver's sources; not for other users.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include <nlohmann/json.hpp>

#include "journey/page.hpp"

namespace qn::page::detail {

// A command on the page's session with the DevTools error kept as it is.
boost::asio::awaitable<CdpResult<nlohmann::json>> call_raw(const Page& page, std::string_view method,
                                                          nlohmann::json params);

// The value at a JSON pointer, or nullptr.
const nlohmann::json* at(const nlohmann::json& value, const char* pointer);
// The text at a JSON pointer, or nullptr when absent or not a text.
const std::string* text_at(const nlohmann::json& value, const char* pointer);

// A JSON value as a successful result (a JSON value converts to anything, so
// the result cannot be made from it implicitly).
inline OpResult<nlohmann::json> json_ok(nlohmann::json value) {
  return OpResult<nlohmann::json>(boost::system::in_place_value, std::move(value));
}

// An empty argument list (braced lists cannot appear in a co_await).
inline std::vector<nlohmann::json> no_arguments() { return {}; }

// A failure record of the run: no line, not a stop, result error.
RunFailure run_error(std::string message);

}  // namespace qn::page::detail
