#pragma once
// The user ids of a process as its /proc/<pid>/status text gives them.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qn::platform {

// The ids of the Uid line (real, effective, saved, file system); none when
// the text has no such line or a value on it is not a number.
inline std::optional<std::vector<std::uint32_t>> status_uids(std::string_view status) {
  std::size_t at = 0;
  while (at < status.size()) {
    const auto end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    std::vector<std::uint32_t> ids;
    while (!line.empty()) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      const auto stop = std::min(line.find_first_of("\t "), line.size());
      const std::string_view value = line.substr(0, stop);
      line.remove_prefix(stop);
      if (value.empty()) break;
      std::uint32_t id = 0;
      const auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), id);
      if (err != std::errc() || p != value.data() + value.size()) return std::nullopt;
      ids.push_back(id);
    }
    return ids;
  }
  return std::nullopt;
}

}  // namespace qn::platform
