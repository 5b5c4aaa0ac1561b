/*
 * Settles the session's id once, in the constructor, from logind's id or else the display's
 * number; lock state, account and variables are looked up anew on each call, so those answers can
 * change while the id stays.
 */
#include "desktop_backend/session_linux.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "core/utf8.hpp"
#include "platform/logind.hpp"
#include "platform/session.hpp"

extern char** environ;

namespace qn::desktop_backend {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::uint32_t display_number(std::string_view name) {
  // The last colon counts, and parsing stops at the first non-digit: "host:10.0" gives 10. No
  // digits, or a number too large, leave n at 0.
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = name.substr(colon + 1);
  std::uint32_t n = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return n;
}

LinuxSession::LinuxSession(std::string display) : display_(std::move(display)) {
  // An empty variable counts as unset, so the id then comes from the display.
  if (auto id = process_env("XDG_SESSION_ID"); id && !id->empty()) logind_id_ = std::move(*id);
  id_ = logind_id_ ? platform::session::session_number(*logind_id_) : display_number(display_);
}

bool LinuxSession::screen_locked() {
  if (!logind_id_) return false;
  auto session = platform::logind::find_session(*logind_id_);
  // Only the worker's own session counts: a variable kept from whoever
  // started a worker of root's may name another user's session.
  return session && session->uid == static_cast<std::uint32_t>(::geteuid()) && session->locked;
}

std::optional<std::string> LinuxSession::account_name() {
  auto account = platform::session::user_token_of(static_cast<std::uint32_t>(::geteuid()));
  if (!account) return std::nullopt;
  return utf8::lossy(account->name);
}

// A view need not end in a null character, which getenv relies on, hence the copy.
std::optional<std::string> LinuxSession::env(std::string_view name) { return process_env(std::string(name).c_str()); }

std::vector<std::string> LinuxSession::environment() {
  std::vector<std::string> out;
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace qn::desktop_backend
