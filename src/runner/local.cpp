#include "runner/local.hpp"

#include "core/duration.hpp"
#include "core/quoted.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"
#include "platform/write_atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include <utility>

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

// The result folder, checked and opened (made when missing), that this user
// may make files in.
Result<platform::UniqueFd> open_result_dir(const std::filesystem::path& folder) {
  auto dir = platform::open_checked_folder(folder, "result folder", 0700);
  if (!dir) return dir.error();
  if (::faccessat(dir->get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return make_error(fmt::format("result folder {} cannot be written by this user: {}",
                                  utf8::lossy(folder.string()), platform::os_error_text(errno)));
  }
  return dir;
}

}  // namespace

Result<void> check_result_dir(const std::filesystem::path& folder) {
  auto dir = open_result_dir(folder);
  if (!dir) return dir.error();
  return {};
}

Result<void> write_result_dir(const std::filesystem::path& folder, const run::RunReport& report) {
  for (const auto& item : report.evidence) {
    if (!is_plain_file_name(item.part))
      return make_error(fmt::format("evidence part {} is not a plain file name", qn::quoted(item.part)));
  }
  // The folder is this user's own, as the state folder is (whoever else
  // could write it, or swap it, could read the screenshots or put a report
  // of theirs in place of the run's): made here when missing, never
  // followed when a link, and opened once, so that every file goes into the
  // folder that was checked. Each file is replaced whole and owner-only
  // (0600, whatever the umask and the mode of the file it replaces: the
  // screenshots show what the journey typed); a link or a file of an
  // earlier run in its place is replaced, never written through. Not
  // flushed to disk: the folder is the command's output, like a file a copy
  // writes, and the flushes would cost the run more than the rest of
  // writing it.
  auto dir = open_result_dir(folder);
  if (!dir) return dir.error();
  platform::WriteOptions options;
  options.durable = false;
  for (const auto& item : report.evidence) {
    const std::string_view bytes(reinterpret_cast<const char*>(item.data.data()), item.data.size());
    if (auto r = platform::write_atomic_at(dir->get(), folder, item.part, bytes, options); !r) return r;
  }
  std::string json;
  report.write_json(json, run::JsonLayout::pretty);
  json.push_back('\n');
  return platform::write_atomic_at(dir->get(), folder, "result.json", json, options);
}

}  // namespace qn::runner
