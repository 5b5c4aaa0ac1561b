#pragma once
// The options of `explore`, as its command line (and the environment
// variables that stand for some of them) gives them; they are the command's
// only input.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qn::explore::paired {

struct Args {
  std::string server_url;
  std::string pair;
  std::uint32_t sessions = 2;
  bool headed = false;
  std::optional<std::filesystem::path> chromium;
  bool no_sandbox = false;
  std::optional<std::filesystem::path> ca_cert;
  bool desktop = false;
  friend bool operator==(const Args&, const Args&) = default;
};

}  // namespace qn::explore::paired
