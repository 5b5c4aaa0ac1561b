#include "platform/out_of_reach.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sha256.hpp"
#include "core/trim.hpp"
#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"
#include "platform/unique_fd.hpp"

namespace qn::platform {

namespace fs = std::filesystem;

namespace {

constexpr ::mode_t kProgramMode = 0711;
constexpr ::mode_t kBesideMode = 0644;
constexpr ::mode_t kFolderMode = 0711;
// A folder of a copy being made that is older than this was left by a start
// that never ended.
constexpr auto kAbandoned = std::chrono::minutes(10);
constexpr std::string_view kNewPrefix = ".new-";

std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

Error fault(std::string_view what, const fs::path& path, int error) {
  return make_error(fmt::format("{} {}: {}", what, shown(path), os_error_text(error)));
}

// What tells one state of a file from another: the same file, size and times.
void add_stamp(std::string& out, const struct stat& st) {
  out += fmt::format("{}:{}:{}:{}.{}:{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// Only root may have written it and nobody else may read it.
bool root_only_readable(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0066) == 0;
}

// A file beside the program that goes with its copy.
struct Beside {
  std::string name;
  UniqueFd fd;
  struct stat st {};
};

// Copies all of `in` (`size` bytes) into `out`.
Result<void> copy_bytes(int in, int out, ::off_t size) {
  ::off_t done = 0;
  bool by_range = true;
  std::vector<char> buffer;
  while (done < size) {
    if (by_range) {
      ::off_t from = done;
      const ssize_t n = ::copy_file_range(in, &from, out, nullptr, static_cast<std::size_t>(size - done), 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) return make_error("the file ended early");
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_os_error();
      by_range = false;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t n = ::pread(in, buffer.data(), buffer.size(), done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    if (n == 0) return make_error("the file ended early");
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return last_os_error();
      written += w;
    }
    done += n;
  }
  return {};
}

// Writes a copy of `in` as `path`, made new, with `mode`, flushed to disk.
Result<void> copy_file(int in, const struct stat& st, const fs::path& path, ::mode_t mode) {
  UniqueFd out = open_fd(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out) return fault("making", path, errno);
  if (auto copied = copy_bytes(in, out.get(), st.st_size); !copied) {
    return make_error(fmt::format("copying to {}: {}", shown(path), copied.error().message));
  }
  if (::fchmod(out.get(), mode) != 0) return fault("setting the mode of", path, errno);
  if (::fsync(out.get()) != 0) return fault("flushing", path, errno);
  return {};
}

// Whether `path` holds root's file of `mode` and `size`.
bool holds(const fs::path& path, ::mode_t mode, ::off_t size) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & 07777) == mode && st.st_size == size;
}

// Whether `folder` holds a whole copy: root's folder of kFolderMode with the
// program and the files beside it.
bool whole_copy(const fs::path& folder, const std::string& name, const struct stat& program,
                const std::vector<Beside>& beside) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 07777) != kFolderMode) {
    return false;
  }
  if (!holds(folder / name, kProgramMode, program.st_size)) return false;
  for (const auto& b : beside) {
    if (!holds(folder / b.name, kBesideMode, b.st.st_size)) return false;
  }
  return true;
}

// A folder of root's that nobody else may write, entered by all (made when missing).
Result<void> shared_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) return fault("making", folder, errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fault("checking", folder, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return make_error(fmt::format("{} is not a folder of root's that only root may write; remove it", shown(folder)));
  }
  if ((st.st_mode & 07777) != kFolderMode && ::chmod(folder.c_str(), kFolderMode) != 0) {
    return fault("setting the mode of", folder, errno);
  }
  return {};
}

// Removes the copies in `folder` other than `keep`, and copies being made
// that were abandoned.
void remove_others(const fs::path& folder, const std::string& keep) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == keep) continue;
    if (name.starts_with(kNewPrefix)) {
      std::error_code time_error;
      const auto changed = fs::last_write_time(it->path(), time_error);
      if (time_error || now - changed < kAbandoned) continue;
    }
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

}  // namespace

fs::path default_private_copies() { return "/var/cache/quarnel-agent/programs"; }

Result<fs::path> program_out_of_reach(const fs::path& program, const fs::path& copies,
                                      std::span<const std::string> beside) {
  UniqueFd in = open_fd(AT_FDCWD, program.c_str(), O_RDONLY);
  if (!in) return fault("opening", program, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fault("checking", program, errno);
  if (!S_ISREG(st.st_mode)) return make_error(fmt::format("{} is not a regular file", shown(program)));
  const std::string name = program.filename().string();
  const OwnEntry entry{name, OwnEntry::Kind::file};
  if (root_only_readable(st) && check_own_folder(program.parent_path(), "program folder", {&entry, 1})) {
    return Result<fs::path>(boost::system::in_place_value, program);
  }

  // A private copy. Its folder is found by the program's path and the state
  // of each file that goes into it.
  std::vector<Beside> with;
  std::string stamp = program.string() + '\0';
  add_stamp(stamp, st);
  for (const std::string& b : beside) {
    const fs::path path = program.parent_path() / b;
    UniqueFd fd = open_fd(AT_FDCWD, path.c_str(), O_RDONLY);
    if (!fd) {
      if (errno == ENOENT) continue;
      return fault("opening", path, errno);
    }
    Beside file{b, std::move(fd), {}};
    if (::fstat(file.fd.get(), &file.st) != 0) return fault("checking", path, errno);
    if (!S_ISREG(file.st.st_mode)) return make_error(fmt::format("{} is not a regular file", shown(path)));
    stamp += b + '\0';
    add_stamp(stamp, file.st);
    with.push_back(std::move(file));
  }

  if (auto made = make_private_dir(copies); !made) return made.error();
  if (auto checked = check_own_folder(copies, "folder of program copies", {}); !checked) return checked.error();
  if (::chmod(copies.c_str(), kFolderMode) != 0) return fault("setting the mode of", copies, errno);
  const fs::path of_program = copies / sha256_hex(program.string()).substr(0, 32);
  if (auto made = shared_folder(of_program); !made) return made.error();
  const std::string key = sha256_hex(stamp).substr(0, 32);
  const fs::path target = of_program / key;

  if (!whole_copy(target, name, st, with)) {
    std::error_code ec;
    fs::remove_all(target, ec);  // a copy that is not whole is made anew
    std::string made_name = (of_program / (std::string(kNewPrefix) + "XXXXXX")).string();
    if (::mkdtemp(made_name.data()) == nullptr) return fault("making a folder in", of_program, errno);
    const fs::path made(made_name);
    auto fill = [&]() -> Result<void> {
      if (auto r = copy_file(in.get(), st, made / name, kProgramMode); !r) return r;
      for (const auto& b : with) {
        if (auto r = copy_file(b.fd.get(), b.st, made / b.name, kBesideMode); !r) return r;
      }
      if (::chmod(made.c_str(), kFolderMode) != 0) return fault("setting the mode of", made, errno);
      if (::rename(made.c_str(), target.c_str()) != 0) {
        // Another start made the same copy meanwhile.
        if ((errno == EEXIST || errno == ENOTEMPTY) && whole_copy(target, name, st, with)) {
          fs::remove_all(made, ec);
          return {};
        }
        return fault("putting in place", target, errno);
      }
      return {};
    };
    if (auto filled = fill(); !filled) {
      fs::remove_all(made, ec);
      return filled.error();
    }
  }
  remove_others(of_program, key);
  return Result<fs::path>(boost::system::in_place_value, target / name);
}

Result<void> check_trace_setting(const fs::path& setting) {
  UniqueFd fd = open_fd(AT_FDCWD, setting.c_str(), O_RDONLY);
  if (!fd) return {};
  char text[16] = {};
  const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
  if (n <= 0) return {};
  if (ascii::trim(std::string_view(text, static_cast<std::size_t>(n)), " \t\n") == "1") {
    return make_error(
        "the kernel leaves a program started as another account open to that account's other programs "
        "(fs.suid_dumpable is 1); set it to 0 or 2 (sysctl fs.suid_dumpable=0)");
  }
  return {};
}

Result<void> check_out_of_reach(std::int64_t pid, std::uint32_t uid) {
  if (uid == 0) return {};
  const std::string base = fmt::format("/proc/{}", pid);
  {
    // Opening its environment takes the lock an exec holds until the
    // process's ids and whether it may be dumped are settled.
    UniqueFd env = open_fd(AT_FDCWD, (base + "/environ").c_str(), O_RDONLY);
  }
  UniqueFd status = open_fd(AT_FDCWD, (base + "/status").c_str(), O_RDONLY);
  if (!status) return make_error(fmt::format("cannot look at it: {}", os_error_text(errno)));
  struct stat st {};
  if (::fstat(status.get(), &st) != 0) return make_error(fmt::format("cannot look at it: {}", os_error_text(errno)));
  if (st.st_uid != 0) return make_error("it is open to its user's other programs (the kernel lets them trace it)");
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(status.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(fmt::format("cannot look at it: {}", os_error_text(errno)));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  static constexpr std::string_view kTracer = "\nTracerPid:";
  const auto at = text.find(kTracer);
  const auto from = at == std::string::npos ? at : at + kTracer.size();
  const std::string_view line =
      from == std::string::npos ? std::string_view() : std::string_view(text).substr(from, text.find('\n', from) - from);
  const std::string_view number = ascii::trim(line, " \t");
  std::int64_t tracer = -1;
  const auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), tracer);
  if (number.empty() || err != std::errc() || end != number.data() + number.size()) {
    return make_error("cannot look at it: its status names no tracer");
  }
  if (tracer != 0) return make_error(fmt::format("it is traced by process {}", tracer));
  return {};
}

}  // namespace qn::platform
