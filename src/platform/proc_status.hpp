#pragma once
// What a process's /proc/<pid> folder tells: its files, and its user ids as
// its status text gives them.
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::platform {

// The whole of a file under an opened /proc/<pid> folder, read without
// following a link, at most `limit` bytes; none when it cannot be read or is
// longer (once the process is gone its folder answers nothing, even when
// another process has taken its id). `st`, when given, receives the file's
// status.
std::optional<std::string> read_proc_at(int dirfd, const char* name, std::size_t limit, struct stat* st = nullptr);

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
