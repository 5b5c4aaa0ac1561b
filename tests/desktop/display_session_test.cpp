// Which logged-on session an X display belongs to: the worker root starts
// for a display of another user's session runs in that session, as her.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/session.hpp"
#include "platform/session.hpp"

namespace qn::desktop::session {
namespace {

namespace ps = platform::session;

// Each row hands one name to local_display_number and expects either the display's number or
// nullopt. Accepted names have an empty host or exactly "unix", then decimal digits, then
// optionally a dot and a screen number, which does not affect the result: "unix:0.1" gives 0.
TEST(LocalDisplayNumber, NamesOfThisComputersDisplaysAndOthers) {
  struct Case {
    std::string display;
    std::optional<std::uint32_t> want;
  };
  // Leading zeros are dropped, so ":007" gives 7. Ten digits are refused even where the value
  // would fit in 32 bits, as 1234567890 does.
  const std::vector<Case> cases = {
      {":0", 0u},
      {":0.0", 0u},
      {"unix:0", 0u},
      {"unix:0.1", 0u},
      {":12", 12u},
      {":12.3", 12u},
      {":007", 7u},
      // Another host, loopback's name included, is reached over the network.
      {"localhost:0", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"example.org:0.0", std::nullopt},
      {"unixx:0", std::nullopt},
      {"[::1]:0", std::nullopt},
      // Not a display's name.
      {"", std::nullopt},
      {"0", std::nullopt},
      {":", std::nullopt},
      {":.0", std::nullopt},
      {":0.", std::nullopt},
      {":0.a", std::nullopt},
      {":a", std::nullopt},
      {":-1", std::nullopt},
      {": 0", std::nullopt},
      {":0 ", std::nullopt},
      {":1234567890", std::nullopt},
      {"wayland-0", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes in the failure message make an empty name or a trailing space visible.
    EXPECT_EQ(local_display_number(c.display), c.want) << '"' << c.display << '"';
  }
}

// The user name comes from the session id, not the uid, so on(2, 0, ...) is still "user2" and only
// the uid marks a session as root's.
ps::UserSession on(std::uint32_t id, std::optional<std::uint32_t> uid, std::string display, ps::SessionState state) {
  ps::UserSession s;
  s.user = "user" + std::to_string(id);
  s.id = id;
  s.uid = uid;
  s.display = std::move(display);
  s.state = state;
  return s;
}

TEST(SessionOnDisplay, TheActiveSessionOfAnotherUserOnThatDisplay) {
  using enum ps::SessionState;
  struct Case {
    const char* name;
    std::string display;
    std::vector<ps::UserSession> sessions;
    std::optional<std::uint32_t> want;  // the session's id
  };
  // Root's sessions and those without a uid must be dropped before the active one is preferred, or
  // session 1 would win the last case. Order means position in the list, not id or state: 5
  // (Other) beats the later 2 (Disconnected).
  const std::vector<Case> cases = {
      {"the same display", ":0", {on(2, 1000, ":0", Active)}, 2u},
      {"a screen of it", ":0.0", {on(2, 1000, ":0", Active)}, 2u},
      {"by its local name", "unix:0", {on(2, 1000, ":0.0", Active)}, 2u},
      {"another display", ":1", {on(2, 1000, ":0", Active)}, std::nullopt},
      {"a remote display of that number", "remote:0", {on(2, 1000, ":0", Active)}, std::nullopt},
      {"a session with a remote display", ":0", {on(2, 1000, "remote:0", Active)}, std::nullopt},
      {"root's session", ":0", {on(2, 0, ":0", Active)}, std::nullopt},
      {"a session of no known user id", ":0", {on(2, std::nullopt, ":0", Active)}, std::nullopt},
      {"a session without a display", ":0", {on(2, 1000, "", Active)}, std::nullopt},
      {"no display named", "", {on(2, 1000, ":0", Active)}, std::nullopt},
      {"no sessions", ":0", {}, std::nullopt},
      {"the active one first",
       ":0",
       {on(2, 1000, ":0", Disconnected), on(3, 1001, ":1", Active), on(4, 1002, ":0", Active)},
       4u},
      {"else the first in order",
       ":0",
       {on(3, 1001, ":1", Active), on(5, 1000, ":0", Other), on(2, 1000, ":0", Disconnected)},
       5u},
      {"root's active session does not hide hers",
       ":0",
       {on(1, 0, ":0", Active), on(2, 1000, ":0", Disconnected)},
       2u},
  };
  for (const auto& c : cases) {
    const auto got = session_on_display(c.display, c.sessions);
    // No match leaves got empty, so it is tested before id is read. The explicit optional gives
    // both branches a common type, which a bare id and nullopt lack.
    EXPECT_EQ(got ? std::optional<std::uint32_t>(got->id) : std::nullopt, c.want) << c.name;
  }
}

}  // namespace
}  // namespace qn::desktop::session
