#pragma once
// The interactive session the worker runs in: its id, whether its screen is
// locked, and the environment of the session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::desktop_backend {

class Session {
 public:
  virtual ~Session() = default;
  virtual std::uint32_t session_id() = 0;
  // True while the screen is locked: input then reaches the screen locker,
  // not the session's apps.
  virtual bool screen_locked() = 0;
  virtual std::optional<std::string> env(std::string_view name) = 0;
  virtual std::vector<std::string> environment() = 0;  // "NAME=value"
  // The worker's account as the system's account database names it; absent
  // where it does not tell, and the environment's USERNAME counts.
  virtual std::optional<std::string> account_name() { return std::nullopt; }
};

}  // namespace qn::desktop_backend
