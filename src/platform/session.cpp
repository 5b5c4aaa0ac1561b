// The rules of sessions and accounts that need no system call: state
// tables, logind's sessions as the agent sees them, account names and
// matching, and the choice of a session.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/session.hpp"

namespace qn::platform::session {

// The views point at string literals, so they stay valid for the whole run and can be kept by the
// caller.
std::string_view session_state_name(SessionState state) noexcept {
  switch (state) {
    case SessionState::Active: return "Active";
    case SessionState::Disconnected: return "Disconnected";
    default: return "Other";
  }
}

SessionState session_state_from_connect(std::uint32_t connect_state) noexcept {
  switch (connect_state) {
    case 0:  // active
    case 1:  // connected
      return SessionState::Active;
    case 4:  // disconnected
      return SessionState::Disconnected;
    default:
      return SessionState::Other;
  }
}

std::optional<bool> locked_from_flags(std::int64_t session_flags) noexcept {
  if (session_flags == 0) return true;
  if (session_flags == 1) return false;
  return std::nullopt;
}

// Only the raw fields are carried over; name, uid, display, leader and start time keep their empty
// defaults.
std::vector<UserSession> sessions_from_raw(const std::vector<RawSession>& raw) {
  std::vector<UserSession> out;
  for (const auto& r : raw) {
    if (!r.user_name || r.user_name->empty()) continue;
    UserSession s;
    const std::string domain = r.domain.value_or("");
    // Joined in the form split_account takes apart first: domain "HOST" and user "alice" give
    // "HOST\alice", while an absent or empty domain gives just "alice".
    s.user = domain.empty() ? *r.user_name : domain + "\\" + *r.user_name;
    s.id = r.id;
    s.state = session_state_from_connect(r.connect_state);
    if (r.session_flags) s.locked = locked_from_flags(*r.session_flags);
    out.push_back(std::move(s));
  }
  return out;
}

std::uint32_t session_number(std::string_view name) {
  std::uint32_t n = 0;
  // Parsing stops at the first character that is not a digit, so both the error and the end
  // position are needed: "c1" fails at once, "2x" parses 2 but stops short of the end.
  const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), n);
  // Numbers from 0x80000000 up go to the hash as well, so a plain id never has the top bit set.
  if (!name.empty() && err == std::errc() && end == name.data() + name.size() && n < 0x80000000u) return n;
  // FNV-1a: stable across runs and processes, unlike std::hash.
  std::uint32_t h = 2166136261u;
  // Going through unsigned char keeps bytes above 127 from being sign-extended, which would change
  // the hash where char is signed.
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  // The top bit keeps hashed ids apart from numeric ones. Only 31 bits of hash are left, so the
  // number does not prove two ids equal; session_from_logind keeps the exact id in name.
  return h | 0x80000000u;
}

namespace {

// Why a session without X11 cannot be driven.
std::string not_x11(const std::string& type) {
  std::string what;
  if (type == "wayland") {
    what = "a Wayland session";
  } else if (type == "tty") {
    what = "a text console";
  } else {
    // An empty type gets here only when the display is empty too, as session_from_logind treats an
    // unstated type with a display as X11.
    what = fmt::format("a {} session without an X display", type.empty() ? "unspecified" : type);
  }
  return what + "; desktop journeys need an X11 session";
}

}  // namespace

UserSession session_from_logind(const logind::Session& session) {
  UserSession s;
  s.user = session.user;
  s.id = session_number(session.id);
  s.locked = session.locked;
  s.name = session.id;
  s.uid = session.uid;
  s.display = session.display;
  s.leader = session.leader;
  // Zero stands for an unknown start, so the field stays absent rather than reading as time 0.
  if (session.started_usec != 0) s.started_usec = session.started_usec;
  const bool unstated = session.type.empty() || session.type == "unspecified";
  // A display counts only when the type is unstated: "unspecified" with ":0" is X11, but "wayland"
  // with ":0" is not.
  const bool x11 = session.type == "x11" || (unstated && !session.display.empty());
  // Tested before type and foreground, so a closing session is never reported Active even if
  // logind still marks it so.
  if (session.state == "closing") {
    s.state = SessionState::Other;
    s.detail = "closing (its user has logged off)";
  } else if (!x11) {
    s.state = SessionState::Other;
    s.detail = not_x11(session.type);
  } else if (session.active) {
    s.state = SessionState::Active;
  } else {
    s.state = SessionState::Disconnected;
  }
  return s;
}

std::pair<std::string, std::string> split_account(std::string_view name) {
  // The backslash wins over the at sign: "HOST\a@b" gives domain "HOST" and user "a@b".
  if (auto slash = name.find('\\'); slash != std::string_view::npos) {
    return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
  }
  if (auto at = name.find('@'); at != std::string_view::npos) {
    std::string_view rest = name.substr(at + 1);
    if (auto dot = rest.find('.'); dot != std::string_view::npos) rest = rest.substr(0, dot);
    return {std::string(rest), std::string(name.substr(0, at))};
  }
  return {std::string(), std::string(name)};
}

namespace {

bool equal_ascii_ci(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Folding by hand keeps the result independent of the locale; bytes outside A-Z must be
    // identical.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool account_matches(std::string_view configured, std::string_view session_user, std::string_view this_computer) {
  const auto [want_domain, want_user] = split_account(configured);
  const auto [have_domain, have_user] = split_account(session_user);
  // An account name is case-sensitive: "QNALICE" is another person than
  // "qnalice", and a worker in that session would type this runner's
  // secrets there. A host name is not.
  if (want_user != have_user) return false;
  // Each side is checked against this computer, not against the other, so "OTHER\alice" does not
  // match a session of "OTHER\alice" on HOST.
  const bool want_here = want_domain.empty() || want_domain == "." || equal_ascii_ci(want_domain, this_computer);
  const bool have_here = have_domain.empty() || equal_ascii_ci(have_domain, this_computer);
  return want_here && have_here;
}

bool account_matches(std::string_view configured, std::string_view session_user) {
  return account_matches(configured, session_user, computer_name());
}

std::optional<UserSession> pick_user_session(std::string_view account, const std::vector<UserSession>& sessions,
                                             std::string_view this_computer) {
  std::vector<UserSession> matching;
  for (const auto& s : sessions) {
    if (account_matches(account, s.user, this_computer)) matching.push_back(s);
  }
  // Only Active ranks higher; Disconnected and Other tie, and the stable sort leaves them in list
  // order. The session picked may therefore not be Active, and callers must look at its state.
  std::stable_sort(matching.begin(), matching.end(), [](const UserSession& a, const UserSession& b) {
    return a.state == SessionState::Active && b.state != SessionState::Active;
  });
  if (matching.empty()) return std::nullopt;
  return matching.front();
}

std::optional<UserSession> find_user_session(std::string_view account, const SessionProvider& provider) {
  return pick_user_session(account, list_sessions(provider), computer_name());
}

}  // namespace qn::platform::session
