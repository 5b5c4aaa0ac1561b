#pragma once
// The one rule for plain http to the server: the tokens and the secret
// values a server sends travel in every call, so plain http is allowed only
// where the traffic never leaves this computer. The configuration and the
// API client both judge a server_url here, with the same words.
//
// The judgement is made on the text as written, not on what a URL parser
// makes of it: libcurl, which makes the connection, reads URLs by rules of
// its own, so only a form that every reader takes for this computer passes
// ("http://localhost\@elsewhere" is localhost to one reader and elsewhere
// to another; "http://127.1" and "http://[0:0::1]" are left out with it).
//
// On this computer a port is anyone's to take while its server is down, so
// each plain http connection is judged again once it is made, before a byte
// of its request goes: it may carry the request only when the server's end
// belongs to root or to this agent's user (check_server_owner).
#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "platform/socket_owner.hpp"

namespace qn::server {

inline constexpr std::string_view kPlainHttpRefused =
    "server_url must use https unless the server is on this computer (http only for localhost, 127.0.0.1 and "
    "[::1])";

// True when `url` is plain http to this computer, named literally: "http://"
// (the scheme in any case), then the host localhost (any case), an address
// of 127.0.0.0/8 as four decimals without leading zeros, or [::1]; then
// optionally ":" and decimal digits; then the end or "/", "?" or "#". No
// user information, and none of the characters a reader could take for a
// separator or decode (backslash, blanks, "%") before the path.
bool is_loopback_http_url(std::string_view url);

// A server_url whose scheme is http (as written, in any case, or as the URL
// parser reads it, blanks and controls around it ignored) that is not
// is_loopback_http_url is refused with kPlainHttpRefused. Any other URL
// passes: its scheme and its form are the caller's to judge.
Result<void> check_plain_http(std::string_view server_url);

// The judgement of one connected plain http connection, `local` being this
// process's end and `server` the server's: the server's end (the socket
// that accepted the connection, or the listener whose queue holds it,
// platform::tcp_server_owner) must belong to root or to `agent_uid`, the
// user the agent runs as (its effective user id). A server end of another
// user is refused with a text naming the port and that user's id; one whose
// owner cannot be told (closed, gone, not on this computer) is refused as
// well. Nothing is to be sent on a connection refused here.
Result<void> check_server_owner(const platform::TcpEnd& local, const platform::TcpEnd& server,
                                std::uint32_t agent_uid);

}  // namespace qn::server
