#pragma once
// The session of an X display on Linux: its number is the session's id, its
// environment is this process's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_backend/session.hpp"

namespace qn::desktop_backend {

class LinuxSession : public Session {
 public:
  explicit LinuxSession(std::string display) : display_(std::move(display)) {}
  std::uint32_t session_id() override;
  std::optional<std::string> input_desktop_name() override { return std::string("default"); }
  std::optional<std::string> env(std::string_view name) override;
  std::vector<std::string> environment() override;

 private:
  std::string display_;
};

// A variable of this process's environment.
std::optional<std::string> process_env(const char* name);

// The display number of a display name (":1", "host:10.0"); 0 when unreadable.
std::uint32_t display_number(std::string_view name);

}  // namespace qn::desktop_backend
