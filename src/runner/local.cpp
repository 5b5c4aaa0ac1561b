#include "runner/local.hpp"

#include "core/duration.hpp"
#include "core/quoted.hpp"
#include "core/sha256.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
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

// Creates or replaces the file `name` in `folder` with `size` bytes.
Result<void> write_file(const std::filesystem::path& folder, const std::string& name, const void* data,
                        std::size_t size) {
  auto failed = [&name](int e) {
    return make_error(fmt::format("{}: {}", name, std::system_category().message(e ? e : EIO)));
  };
  const std::filesystem::path path = folder / name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return failed(errno);
  errno = 0;
  const std::size_t written = size ? std::fwrite(data, 1, size, f) : 0;
  const int write_errno = written == size ? 0 : (errno ? errno : EIO);
  errno = 0;
  const int close_errno = std::fclose(f) == 0 ? 0 : (errno ? errno : EIO);
  if (write_errno) return failed(write_errno);
  if (close_errno) return failed(close_errno);
  return {};
}

}  // namespace

Result<void> write_result_dir(const std::filesystem::path& folder, const run::RunReport& report) {
  for (const auto& item : report.evidence) {
    if (!is_plain_file_name(item.part))
      return make_error(fmt::format("evidence part {} is not a plain file name", qn::quoted(item.part)));
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_error(ec.message());
  for (const auto& item : report.evidence) {
    if (auto r = write_file(folder, item.part, item.data.data(), item.data.size()); !r) return r;
  }
  std::string json;
  report.write_json(json, run::JsonLayout::pretty);
  json.push_back('\n');
  return write_file(folder, "result.json", json.data(), json.size());
}

}  // namespace qn::runner
