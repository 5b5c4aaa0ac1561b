#pragma once
// The agent's two state files in its state directory: state.json, the
// runner's identity from enrollment, and config.json, the configuration it
// applied last (without secret values). Both are written whole or not at
// all, owner-only (0600), by platform::write_atomic. A state directory that has to be made is made
// with mode 0700 (its missing parents 0755), and one that exists is made
// owner-only (0700) when a save finds it open to others.
//
// The state directory decides what the runner does (its identity, its
// journeys, the reports it uploads): `prepare_state_dir` refuses one that
// anyone but this user could have written, before the runner starts.
//
// Files are indented JSON, two spaces per level, without a final line feed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/records.hpp"

namespace qn::server {

struct State {
  std::string server_url;
  std::string instance_id;
  std::string token;
  friend bool operator==(const State&, const State&) = default;
};

struct Applied {
  std::string artifact;
  HelperConfig config;  // secrets are never stored
  friend bool operator==(const Applied&, const Applied&) = default;
};

namespace state {

// Why a state file could not be loaded. A file that could not be read may
// still hold a good identity (a passing access or I/O fault): it must not be
// replaced. A file that was read but does not parse is damaged: it may be set
// aside (keep_aside) and replaced.
enum class LoadFault : std::uint8_t { unreadable, unparsable };

struct StateFileError {
  LoadFault fault = LoadFault::unreadable;
  std::string message;  // "{path}: {system error or reader message}"
  const std::string& text() const noexcept { return message; }
};

std::filesystem::path default_state_dir();    // /var/lib/quarnel-agent
std::filesystem::path default_config_path();  // /etc/quarnel-agent/agent.toml

std::filesystem::path state_path(const std::filesystem::path& dir);    // dir/state.json
std::filesystem::path applied_path(const std::filesystem::path& dir);  // dir/config.json
std::filesystem::path results_dir(const std::filesystem::path& dir);   // dir/results (the result queue)
std::filesystem::path logs_dir(const std::filesystem::path& dir);      // dir/logs (the service log)

// Before `run` or `service` uses the state directory: makes it when it is
// not there (0700, missing parents 0755) as platform::open_checked_folder
// does (nothing is made where the folder would be refused), then checks that it, the folders
// above it and what the agent reads from it (state.json, config.json,
// results/ and its files, logs/ and its files, enrollment-token,
// install-record, agent.toml) are this user's alone and not links (see
// platform/own_folder.hpp), and that the files holding a credential
// (state.json, enrollment-token) give no one else any permission
// (platform/trusted_file.hpp). The error says which path and how to mend it.
Result<void> prepare_state_dir(const std::filesystem::path& dir);

// None when the file (or a folder on its path) does not exist. A link in the
// file's place, something other than a regular file, or a file of another
// user is not read (LoadFault::unreadable).

Result<std::optional<State>, StateFileError> load_state(const std::filesystem::path& dir);
Result<std::optional<Applied>, StateFileError> load_applied(const std::filesystem::path& dir);

// True when the two server URLs name the same server: compared in their
// normal form (scheme and host in lower case, IP addresses in their one
// form, the scheme's default port left out, trailing slashes of the path
// dropped). Another host name for the same address ("localhost" and
// "127.0.0.1") is another server.
bool same_server(std::string_view a, std::string_view b);

// The stored identity when it was issued by `server_url` (same_server);
// none otherwise, so that a runner token is never sent to a server that did
// not issue it.
std::optional<State> identity_for(std::optional<State> stored, std::string_view server_url);

// The indented file forms.
std::string state_text(const State& s);
std::string applied_text(const Applied& a);

Result<void> save_state(const std::filesystem::path& dir, const State& s);
// Saves `a`, or with none deletes config.json: a file that is not there is
// success, any other failure to delete is an error.
Result<void> save_applied(const std::filesystem::path& dir, const std::optional<Applied>& a);

// Moves a damaged file aside to "{name}.bad-{unix milliseconds}" beside it,
// made owner-only (0600) first; returns the new path.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& file);

}  // namespace state

}  // namespace qn::server
