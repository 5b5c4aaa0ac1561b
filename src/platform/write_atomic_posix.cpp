#include "platform/write_atomic.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace qn::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempDigits = 16;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 16 hexadecimal digits that no other write of this process uses at the
// same time; random across processes (O_EXCL settles any clash).
std::string temp_digits() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) random = 0;
  return fmt::format("{:016x}", random ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull));
}

// The temporary files an interrupted write of `name` left in the folder.
void remove_leftovers(int dirfd, std::string_view name) {
  const auto entries = entry_names(dirfd);
  if (!entries) return;
  const std::string prefix = "." + std::string(name) + ".";
  for (const std::string_view entry : *entries) {
    if (is_write_temp(entry) && entry.size() == prefix.size() + kTempDigits + kTempSuffix.size() &&
        entry.substr(0, prefix.size()) == prefix) {
      (void)::unlinkat(dirfd, std::string(entry).c_str(), 0);
    }
  }
}

// Gives the file `temp` the name `name` only while nothing has that name:
// 0, or the system's error (EEXIST when something has it). Where the file
// system cannot rename so, a hard link takes the name and the temporary
// one goes.
int take_free_name(int dirfd, const std::string& temp, const std::string& name) {
  if (::renameat2(dirfd, temp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(dirfd, temp.c_str(), dirfd, name.c_str(), 0) != 0) return errno;
  (void)::unlinkat(dirfd, temp.c_str(), 0);
  return 0;
}

}  // namespace

bool is_write_temp(std::string_view name) {
  // "." + at least one character + "." + digits + ".tmp"
  constexpr std::size_t tail = 1 + kTempDigits + kTempSuffix.size();
  if (name.size() < 2 + tail || name.front() != '.') return false;
  if (name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) return false;
  const std::string_view digits = name.substr(name.size() - kTempSuffix.size() - kTempDigits, kTempDigits);
  for (char c : digits) {
    if (!is_hex(c)) return false;
  }
  return name[name.size() - tail] == '.';
}

Result<void> write_atomic_at(int dirfd, const fs::path& folder, std::string_view name, std::string_view bytes,
                             const WriteOptions& options) {
  const fs::path target = folder / fs::path(std::string(name));
  const auto failed = [&](std::string_view what, int err) {
    return make_error(fmt::format("replacing {}: {}: {}", utf8::lossy(target.string()), what, os_error_text(err)));
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return failed("not a file name", EINVAL);
  }
  remove_leftovers(dirfd, name);

  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temp = "." + std::string(name) + "." + temp_digits() + std::string(kTempSuffix);
    fd = open_fd(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
    if (!fd && errno != EEXIST) return failed("creating a temporary file", errno);
  }
  if (!fd) return failed("creating a temporary file", EEXIST);
  const fs::path temp_path = folder / temp;
  // Before the rename every failure takes the temporary file away.
  const auto fail = [&](std::string_view what, int err) {
    fd.reset();
    (void)::unlinkat(dirfd, temp.c_str(), 0);
    return failed(what, err);
  };
  const auto stop = [&](WriteStep step) { return options.probe && !options.probe(step, temp_path); };
  const auto interrupted = [&] {
    fd.reset();
    return make_error("write interrupted");
  };

  if (stop(WriteStep::created)) return interrupted();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (stop(WriteStep::written)) return interrupted();
  if (options.owner && ::fchown(fd.get(), options.owner->uid, options.owner->gid) != 0) return fail("giving it its owner", errno);
  // The exact mode, whatever the umask took from the one asked at creation.
  if (::fchmod(fd.get(), static_cast<mode_t>(options.mode & 07777)) != 0) return fail("giving it its mode", errno);
  if (options.durable && ::fsync(fd.get()) != 0) return fail("flushing", errno);
  if (stop(WriteStep::synced)) return interrupted();
  // A file system may report a failed write only here.
  if (const int closed = fd.close(); closed != 0) return fail("closing", closed);
  if (options.replace) {
    if (::renameat(dirfd, temp.c_str(), dirfd, std::string(name).c_str()) != 0) return fail("renaming", errno);
  } else if (auto taken = take_free_name(dirfd, temp, std::string(name)); taken != 0) {
    return fail("taking its name", taken);
  }
  if (stop(WriteStep::renamed)) return make_error("write interrupted");
  if (options.durable && ::fsync(dirfd) != 0) return failed("flushing its folder", errno);
  return {};
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, const WriteOptions& options) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const UniqueFd dirfd = open_fd(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dirfd) {
    return make_error(fmt::format("replacing {}: opening its folder: {}", utf8::lossy(target.string()),
                                  os_error_text(errno)));
  }
  return write_atomic_at(dirfd.get(), target.parent_path(), target.filename().string(), bytes, options);
}

}  // namespace qn::platform
