#include "runner/local.hpp"

#include "core/duration.hpp"
#include "core/quoted.hpp"
#include "core/sha256.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn::runner {

Result<run::JourneyPlan> plan_from_spec(std::string name, const spec::Journey& journey, run::JourneySecrets secrets) {
  run::JourneyPlan plan;
  plan.name = std::move(name);
  plan.script_hash = sha256_hex(journey.script);
  plan.script = journey.script;
  auto target = spec::objects::journey_target(journey);
  if (!target) return make_error("a journey has either browser or desktop");
  plan.target = std::move(*target);
  auto timeout = duration::parse(journey.timeout);
  if (!timeout) return timeout.error();
  plan.timeout = *timeout;
  plan.revision = 0;
  plan.secrets = std::move(secrets);
  plan.evidence = journey.evidence;
  return plan;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const std::filesystem::path p{std::string(name)};
  return !p.has_root_name() && !p.has_root_directory() && p.has_filename() && p.filename() == p;
}

namespace {

std::string system_text(int e) { return std::system_category().message(e ? e : EIO); }

// Creates or replaces the file `name` in `folder` with `size` bytes, owner-only
// (0600) whatever the umask and whatever mode a file it replaces had: the
// screenshots show what the journey typed. A link in its place is not
// followed.
Result<void> write_file(const std::filesystem::path& folder, const std::string& name, const void* data,
                        std::size_t size) {
  auto failed = [&name](int e) { return make_error(fmt::format("{}: {}", name, system_text(e))); };
  const std::filesystem::path path = folder / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  const auto* at = static_cast<const char*>(data);
  for (std::size_t left = size; error == 0 && left > 0;) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
    } else {
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  if (error) return failed(error);
  if (close_error) return failed(close_error);
  return {};
}

// Makes `folder` and the folders missing above it, each owner-only (0700,
// whatever the umask); folders already there keep their modes.
Result<void> make_folders(const std::filesystem::path& folder) {
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (part.empty() || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), 0700) == 0) {
      if (::chmod(at.c_str(), 0700) != 0) return make_error(system_text(errno));
    } else if (errno != EEXIST) {
      return make_error(system_text(errno));
    }
  }
  struct ::stat st {};
  if (::stat(folder.c_str(), &st) != 0) return make_error(system_text(errno));
  if (!S_ISDIR(st.st_mode)) return make_error(system_text(ENOTDIR));
  return {};
}

}  // namespace

Result<void> write_result_dir(const std::filesystem::path& folder, const run::RunReport& report) {
  for (const auto& item : report.evidence) {
    if (!is_plain_file_name(item.part))
      return make_error(fmt::format("evidence part {} is not a plain file name", qn::quoted(item.part)));
  }
  if (auto made = make_folders(folder); !made) return made;
  for (const auto& item : report.evidence) {
    if (auto r = write_file(folder, item.part, item.data.data(), item.data.size()); !r) return r;
  }
  std::string json;
  report.write_json(json, run::JsonLayout::pretty);
  json.push_back('\n');
  return write_file(folder, "result.json", json.data(), json.size());
}

}  // namespace qn::runner
