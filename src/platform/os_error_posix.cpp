#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qn::platform {
namespace {

// strerror_r comes in two flavours; these overloads pick the right one.
[[maybe_unused]] const char* pick(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }
[[maybe_unused]] const char* pick(const char* text, const char*) { return text; }

}  // namespace

std::string os_error_text(int code) {
  char buffer[256] = {};
  const char* text = pick(strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') return fmt::format("Unknown error {} (os error {})", code, code);
  return fmt::format("{} (os error {})", text, code);
}

qn::Error os_error(int code) { return qn::Error(os_error_text(code)); }

qn::Error last_os_error() { return os_error(errno); }

}  // namespace qn::platform
