// The parts of the process layer shared by every system.
#include <fmt/format.h>

#include "platform/process.hpp"

namespace qn::platform {

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, invalid_handle());
  }
  return *this;
}

std::string ExitStatus::to_string() const {
  if (signal != 0) return fmt::format("signal {}", signal);
  return fmt::format("exit code {}", code);
}

}  // namespace qn::platform
