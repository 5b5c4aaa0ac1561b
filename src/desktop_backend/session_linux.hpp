#pragma once
// The session of an X display on Linux: its id is logind's session of
// XDG_SESSION_ID (the display's number without one), its lock state
// logind's, its environment this process's, its user this process's
// account.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_backend/session.hpp"

namespace qn::desktop_backend {

class LinuxSession : public Session {
 public:
  explicit LinuxSession(std::string display);
  std::uint32_t session_id() override { return id_; }
  // True while logind says the session is locked (asked each time; a
  // session logind does not know counts as unlocked).
  bool screen_locked() override;
  std::optional<std::string> env(std::string_view name) override;
  std::vector<std::string> environment() override;
  std::optional<std::string> account_name() override;

 private:
  std::string display_;
  std::optional<std::string> logind_id_;  // XDG_SESSION_ID
  std::uint32_t id_ = 0;
};

// A variable of this process's environment.
std::optional<std::string> process_env(const char* name);

// The display number of a display name (":1", "host:10.0"); 0 when unreadable.
std::uint32_t display_number(std::string_view name);

}  // namespace qn::desktop_backend
