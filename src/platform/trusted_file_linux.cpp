/*
 * Decides by owner and permission bits whether a configuration or credential file may be read, and
 * reads it whole if so. A read passes through judge_trusted_file, which checks the way and then
 * the path's stat, and read_judged_file, which opens the path and applies the same test to the
 * descriptor before it reads a byte. Both hand an Ownership to trust_fault, which answers with
 * nothing or with the full refusal. No state outlives a call: JudgedFile carries what the second
 * stage needs.
 */
#include "platform/trusted_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "core/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"
#include "platform/unique_fd.hpp"

namespace qn::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigurationRule =
    "a configuration file must belong to root or to the agent's user and be writable by no one else";
constexpr std::string_view kCredentialRule =
    "a file that holds a credential must belong to root or to the agent's user and give its group and others no "
    "permission";

std::string shown(const fs::path& p) { return utf8::lossy(p.string()); }

// The account's name, or "uid N" when it has none.
std::string user_text(std::uint32_t uid) {
  // getpwuid_r keeps the entry's strings in this buffer, so it must live until pw_name is copied.
  // An entry too big for it fails the call and is shown by number.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return fmt::format("uid {}", uid);
  }
  return utf8::lossy(found->pw_name);
}

// Who the bits let in: "other users" when others have any, else "its group".
std::string_view who(std::uint32_t bits) { return (bits & 07) != 0 ? "other users" : "its group"; }

using Fault = TrustedFileError::Fault;

TrustedFileError unreadable(int err) { return TrustedFileError{Fault::unreadable, os_error_text(err), err}; }

Ownership ownership_of(const struct stat& st) {
  // The mask drops the file type bits: st_mode 0100644 becomes 0644.
  return Ownership{st.st_uid, st.st_gid, static_cast<std::uint32_t>(st.st_mode & 07777)};
}

}  // namespace

std::optional<std::string> trust_fault(const Ownership& ownership, const fs::path& path, const TrustedFileName& name,
                                       FileTrust trust) {
  const auto me = static_cast<std::uint32_t>(::geteuid());
  const std::string p = shown(path);
  const std::string_view rule = trust == FileTrust::credential ? kCredentialRule : kConfigurationRule;
  const std::string mode_owner =
      fmt::format("mode {:04o}, owner {}", ownership.mode & 07777, user_text(ownership.uid));
  // The owner is tested before the bits: even at mode 0600 another user's file is refused, as its
  // owner can change both mode and content.
  if (ownership.uid != 0 && ownership.uid != me) {
    return fmt::format("{} {} belongs to another user ({}); {}, and {}: check it, then run chown {} {}", name.name, p,
                       mode_owner, name.holds, rule, user_text(me), p);
  }
  // Keeps only the bits the rule forbids. Mode 0640 leaves 040 for a credential, which is refused,
  // and 0 for a configuration file, which passes.
  const std::uint32_t open_bits = ownership.mode & (trust == FileTrust::credential ? 077u : 022u);
  if (open_bits == 0) return std::nullopt;
  std::string how;
  // One kind of access is named, write before read before execute. A credential of mode 0664
  // leaves 064, whose write part 020 gives "writable by its group", although others may read it
  // too.
  if (const std::uint32_t write = open_bits & 022u; write != 0) {
    how = fmt::format("writable by {}", who(write));
  } else if (const std::uint32_t read = open_bits & 044u; read != 0) {
    how = fmt::format("readable by {}", who(read));
  } else {
    how = fmt::format("executable by {}", who(open_bits));
  }
  return fmt::format("{} {} is {} ({}); {}, and {}: run {} {}", name.name, p, how, mode_owner, name.holds, rule,
                     trust == FileTrust::credential ? "chmod 600" : "chmod go-w", p);
}

Result<JudgedFile, TrustedFileError> judge_trusted_file(const fs::path& path, const TrustedFileName& name,
                                                        FileTrust trust) {
  if (auto way = check_way_to_file(path, name.kind); !way) return TrustedFileError{Fault::refused, way.error().message, 0};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable(errno);
  if (S_ISDIR(st.st_mode)) return unreadable(EISDIR);
  JudgedFile judged{path, name, trust, ownership_of(st)};
  if (auto fault = trust_fault(judged.ownership, path, name, trust)) return TrustedFileError{Fault::refused, *fault, 0};
  return judged;
}

Result<TrustedRead, TrustedFileError> read_judged_file(const JudgedFile& file) {
  const UniqueFd fd = open_fd(AT_FDCWD, file.path.c_str(), O_RDONLY | O_NOCTTY);
  if (!fd) return unreadable(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
  // A folder is not a file to read, whoever may list it.
  if (S_ISDIR(st.st_mode)) return unreadable(EISDIR);
  TrustedRead out;
  out.ownership = ownership_of(st);
  // The result carries the descriptor's ownership, not the one judged earlier, so owner and mode
  // belong to the bytes returned.
  if (auto fault = trust_fault(out.ownership, file.path, file.name, file.trust)) {
    return TrustedFileError{Fault::refused, *fault, 0};
  }
  char chunk[65536];
  for (;;) {
    // A read may return less than asked, so only 0 ends the file. An error midway returns without
    // `out`: the caller never gets a partial file.
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (n == 0) break;
    out.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

Result<TrustedRead, TrustedFileError> read_trusted_file(const fs::path& path, const TrustedFileName& name,
                                                        FileTrust trust) {
  auto judged = judge_trusted_file(path, name, trust);
  if (!judged) return judged.error();
  return read_judged_file(*judged);
}

std::optional<std::uint32_t> readable_by_others(const fs::path& path) {
  struct stat st {};
  // The result keeps the whole mode, not just the read bits: 0640 gives 0640, and 0600 gives none.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 044) == 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

}  // namespace qn::platform
