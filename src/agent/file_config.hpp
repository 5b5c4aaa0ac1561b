#pragma once
// agent.toml: one TOML document whose top-level table holds at most fifteen
// optional keys with strict types. Errors quote the offending place:
//
//   /etc/quarnel-agent/agent.toml: TOML parse error at line 2, column 1
//     |
//   2 | server-url = "https://q.example"
//     | ^^^^^^^^^^
//   unknown field `server-url`, expected one of `server_url`, ...
//
// The quoted line never shows a value that may be a secret: the lines of a
// token key are not shown at all (and the complaint on them is said in our
// own words: the TOML reader's may repeat the value), and on any other every
// string value (and
// every bare value that is not a number, a boolean or a date) shows as a
// placeholder, "…" in double quotes (… alone), the caret moved with it.
// read_file_config also refuses a file that another user could write, or
// read while it holds the enrollment token (platform/trusted_file.hpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qn::agent {

// Reads a whole file as bytes; the error is the system's "{} (os error {})".
// With a limit, at most limit + 1 bytes are read, and a longer file fails with
// "file is {size} bytes, the limit is {limit}" ("file is more than {limit}
// bytes, ..." for a stream, whose size is unknown).
qn::Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);
// The same, refusing bytes that are not UTF-8 ("stream did not contain valid UTF-8").
qn::Result<std::string> read_file_utf8(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

struct FileConfig {
  std::optional<std::string> server_url;
  std::optional<std::string> enrollment_token;
  std::optional<std::filesystem::path> enrollment_token_file;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> chromium;
  std::vector<std::string> chromium_args;
  std::optional<bool> no_sandbox;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  std::optional<std::filesystem::path> ca_cert;
  std::optional<bool> explore;
  std::optional<std::uint32_t> explore_sessions;
  std::optional<std::string> desktop_user;
  std::vector<std::string> desktop_apps;

  friend bool operator==(const FileConfig&, const FileConfig&) = default;

  // The keys in their fixed order.
  static const std::vector<std::string_view>& keys();

  // The key's position 1 to 15, or the complaint "unknown field `{}`,
  // expected one of `server_url`, ...". Exact and case-sensitive.
  static boost::system::result<int, std::string> field_from_key(std::string_view key);

  // Reads a document's text (a leading byte-order mark is skipped). The
  // error is the reader's message with the line and column, the quoted line
  // and the complaint.
  static qn::Result<FileConfig> from_toml(std::string_view text);
};

// Reads one agent.toml: "{path}: {reason}" on any failure.
qn::Result<FileConfig> read_file_config(const std::filesystem::path& path);

}  // namespace qn::agent
