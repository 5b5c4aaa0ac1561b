#pragma once
// The interactive session the worker runs in: its id, the desktop that
// receives input, and the environment of the session.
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
  // "default" while input reaches the session's apps; another name while it
  // is locked or shows a secure desktop; absent when unreadable.
  virtual std::optional<std::string> input_desktop_name() = 0;
  virtual std::optional<std::string> env(std::string_view name) = 0;
  virtual std::vector<std::string> environment() = 0;  // "NAME=value"
  // The worker's account as the system's account database names it; absent
  // where it does not tell, and the environment's USERDOMAIN\USERNAME counts.
  virtual std::optional<std::string> account_name() { return std::nullopt; }
};

}  // namespace qn::desktop_backend
