#pragma once
// The fixed names of the service and its installation.
#include <string_view>

#include "browser/account.hpp"
#include "server/tokens.hpp"

namespace qn::host {

inline constexpr std::string_view kServiceName = "quarnel-agent";
inline constexpr std::string_view kDisplayName = "Quarnel agent";
inline constexpr std::string_view kDescription =
    "Runs Quarnel journeys: browser journeys in headless Chromium, desktop journeys in the runner account's session.";

// The system account the service runs Chromium as; the browser's start names
// it once.
using browser::kChromiumAccount;

// Every enrollment token (and pairing code) begins with these four bytes;
// the server client names the token prefixes once.
using server::kEnrollmentTokenPrefix;

// True when `token` is at least as long as `prefix` and begins with it,
// byte for byte.
constexpr bool has_token_prefix(std::string_view token, std::string_view prefix) {
  return token.size() >= prefix.size() && token.substr(0, prefix.size()) == prefix;
}

}  // namespace qn::host
