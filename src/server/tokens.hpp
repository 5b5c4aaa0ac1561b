#pragma once
// The fixed four-byte prefixes of the two kinds of bearer token the server
// issues. The agent adopts a runner token from its environment only when it
// begins with the runner prefix; the test server issues its tokens with them.
#include <string_view>

namespace qn::server {

// Runner tokens: the credential of every call but enrollment.
inline constexpr std::string_view kRunnerTokenPrefix = "qnr_";
// Enrollment tokens: the one-off credential of enrollment.
inline constexpr std::string_view kEnrollmentTokenPrefix = "qet_";

// Whether the token begins with the runner prefix (the prefix alone counts:
// what follows it is the server's to judge).
inline bool is_runner_token(std::string_view token) noexcept { return token.starts_with(kRunnerTokenPrefix); }

}  // namespace qn::server
