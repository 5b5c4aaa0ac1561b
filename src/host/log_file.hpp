#pragma once
// The service log: "agent.log" in the "logs" folder of the state directory,
// and the one older generation "agent.log.1". A log longer than 16,777,216
// bytes is moved to "agent.log.1" (replacing it) when the service opens it,
// and again whenever it has grown past that length while the service runs:
// the check is made before each line, so a log never holds more than the
// limit and one line. A move that fails leaves the log in place and in use.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/unique_fd.hpp"

namespace qn::host {

inline constexpr std::uintmax_t kLogRotateLimit = 16u * 1024u * 1024u;

// <state_dir>/logs/agent.log
std::filesystem::path log_path(const std::filesystem::path& state_dir);

class RotatingLog final : public qn::log::LineWriter {
 public:
  // Opens `path` for appending as a file of this user's own (created when
  // missing; platform::append_own_file: never through a link, this user's
  // regular file, made 0600), moving it aside first when it is longer than
  // `limit`. The error: "log file {path}: {why}".
  static Result<std::shared_ptr<RotatingLog>> open(const std::filesystem::path& path,
                                                   std::uintmax_t limit = kLogRotateLimit);
  ~RotatingLog() override;
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  void write_line(std::string_view line) override;

 private:
  RotatingLog(std::filesystem::path path, std::uintmax_t limit) : path_(std::move(path)), limit_(limit) {}
  Result<void> reopen();

  std::filesystem::path path_;
  std::uintmax_t limit_;
  std::mutex mutex_;
  platform::UniqueFd fd_;
  std::uintmax_t size_ = 0;
};

// The service's log, opened as the service starts: opens the state folder
// and its logs folder as folders of this user's own (platform::open_own_folder:
// made when missing, 0700; one that is a link or another user's is not
// used), opens the log and installs it as the process's log subscriber
// (filter from SPDLOG_LEVEL, else "info"). False when no log could be
// opened; the service then runs without one.
bool open_service_log(const std::filesystem::path& state_dir, std::uintmax_t limit = kLogRotateLimit);

}  // namespace qn::host
