#pragma once
// A logged-on session for tests of the rules over sessions: its user, id,
// state and lock, and nothing of what logind tells besides.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/session.hpp"

namespace qn::testing {

inline platform::session::UserSession user_session(std::string user, std::uint32_t id,
                                                   platform::session::SessionState state,
                                                   std::optional<bool> locked) {
  platform::session::UserSession session;
  session.user = std::move(user);
  session.id = id;
  session.state = state;
  session.locked = locked;
  return session;
}

}  // namespace qn::testing
