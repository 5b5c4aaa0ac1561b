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
  virtual std::optional<std::string> input_desktop_name() = 0;  // absent when unreadable
  virtual std::optional<std::string> env(std::string_view name) = 0;
  virtual std::vector<std::string> environment() = 0;  // "NAME=value"
};

}  // namespace qn::desktop_backend
