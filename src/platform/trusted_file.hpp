#pragma once
// Files a program running as root (or as the agent's own account) reads and
// trusts: its configuration and the credentials it presents. Whoever can
// write such a file decides what the agent does; whoever can read a
// credential can act as the agent. The rule, as OpenSSH's for private keys:
//
// - a configuration file belongs to root or to the agent's user (the
//   effective uid) and is writable by no one else (no write bit for its
//   group or others);
// - a file that holds a credential belongs to root or to the agent's user
//   and gives its group and others no permission at all;
// - for both, every folder on the way to the file belongs to root or to the
//   agent's user and is writable by no one else unless it is sticky (as
//   /tmp), and every symbolic link on the way belongs to root or to the
//   agent's user (check_own_folder's rule for the way to a folder).
//
// A refusal is one sentence naming the file, its mode and owner, what it
// holds, the rule and the command that mends it, for example
//   "agent.toml /etc/quarnel-agent/agent.toml is readable by other users
//    (mode 0644, owner root); it holds the enrollment token, and a file that
//    holds a credential must belong to root or to the agent's user and give
//    its group and others no permission: run chmod 600
//    /etc/quarnel-agent/agent.toml"
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/file_security.hpp"

namespace qn::platform {

enum class FileTrust : std::uint8_t {
  configuration,  // not writable by anyone but its owner
  credential,     // no permission for anyone but its owner
};

// How messages name a file and what it holds.
struct TrustedFileName {
  std::string_view name;   // before the path: "agent.toml", "client key"
  std::string_view kind;   // in messages about the way to it: "configuration file"
  std::string_view holds;  // "it holds the enrollment token"
};

struct TrustedRead {
  std::string bytes;
  Ownership ownership;  // of the file that was read
};

struct TrustedFileError {
  // `unreadable`: the system's text alone (the caller names the path);
  // `refused`: the whole sentence, path included.
  enum class Fault : std::uint8_t { unreadable, refused } fault = Fault::unreadable;
  std::string message;
  int error = 0;  // the errno of an unreadable file
  const std::string& text() const noexcept { return message; }
};

// The sentence that refuses a file of `ownership` at `path` under `trust`;
// none when the file may be trusted.
std::optional<std::string> trust_fault(const Ownership& ownership, const std::filesystem::path& path,
                                       const TrustedFileName& name, FileTrust trust);

// A file judged by the rule and not opened yet.
struct JudgedFile {
  std::filesystem::path path;
  TrustedFileName name;
  FileTrust trust = FileTrust::configuration;
  Ownership ownership;  // of the file the path led to when it was judged
};

// Judges `path` without opening it: the way to it, then the file it leads
// to (following a link the way allows) by its owner and mode, as the system
// tells them of the path. So another user's file is refused before any
// byte of it is asked for, and opening it (a pipe that would hold the
// caller, a device) never happens. A folder is unreadable (EISDIR), as
// reading it would say; so is a path that leads nowhere (the system's text).
Result<JudgedFile, TrustedFileError> judge_trusted_file(const std::filesystem::path& path, const TrustedFileName& name,
                                                        FileTrust trust);

// Opens a judged file and reads it whole. The opened file is judged again
// by its descriptor, so what is read is a file the rule lets in whatever
// happened to the path meanwhile. The texts of `file.name` must still live.
Result<TrustedRead, TrustedFileError> read_judged_file(const JudgedFile& file);

// judge_trusted_file, then read_judged_file. Where several files are read
// together, each is judged before any is opened.
Result<TrustedRead, TrustedFileError> read_trusted_file(const std::filesystem::path& path, const TrustedFileName& name,
                                                        FileTrust trust);

// The permission bits of `path` (following links) when it is a regular file
// that group or others may read; none otherwise (a device, a pipe, a
// folder) or when it cannot be looked at.
std::optional<std::uint32_t> readable_by_others(const std::filesystem::path& path);

}  // namespace qn::platform
