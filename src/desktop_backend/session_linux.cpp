#include "desktop_backend/session_linux.hpp"

#include <charconv>
#include <cstdlib>

extern char** environ;

namespace qn::desktop_backend {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::uint32_t display_number(std::string_view name) {
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = name.substr(colon + 1);
  std::uint32_t n = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return n;
}

std::uint32_t LinuxSession::session_id() { return display_number(display_); }

std::optional<std::string> LinuxSession::env(std::string_view name) { return process_env(std::string(name).c_str()); }

std::vector<std::string> LinuxSession::environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace qn::desktop_backend
