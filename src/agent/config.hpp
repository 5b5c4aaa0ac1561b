#pragma once
// The runner's configuration: agent.toml merged with the options of `run`
// (and the environment variables that stand for them) into one read-only
// AgentConfig. Precedence: option, then variable, then file, then default.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/file_config.hpp"
#include "core/error.hpp"
#include "host/install_request.hpp"

namespace qn::agent {

namespace state {
// The state directory when none is configured: /var/lib/quarnel-agent.
std::filesystem::path default_state_dir();
// The agent.toml read when none is named: /etc/quarnel-agent/agent.toml.
// Neither function tests or creates anything.
std::filesystem::path default_config_path();
}  // namespace state

struct AgentConfig {
  std::string server_url;
  std::optional<std::string> enrollment_token;  // never empty when present
  std::filesystem::path state_dir;
  std::optional<std::filesystem::path> chromium;
  std::vector<std::string> chromium_args;
  bool no_sandbox = false;
  std::uint32_t concurrency = 2;  // at least 1
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  std::optional<std::filesystem::path> ca_cert;
  std::uint32_t explore_sessions = 0;  // 0 exactly when exploration is off
  std::optional<std::string> desktop_user;  // never blank; kept as written
  std::vector<std::string> desktop_apps;
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// The command-line layer of `run`: each field from its option, else from its
// environment variable. A present field counts even when empty.
struct ConfigOverrides {
  std::optional<std::string> server_url;
  std::optional<std::string> enrollment_token;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> chromium;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  std::optional<std::filesystem::path> ca_cert;
  std::optional<std::string> desktop_user;
  std::optional<std::string> desktop_apps;  // comma-separated
  std::optional<std::uint32_t> concurrency;
  std::optional<std::uint32_t> explore_sessions;
  bool no_sandbox = false;
  bool explore = false;
  friend bool operator==(const ConfigOverrides&, const ConfigOverrides&) = default;
};

// The options of `run`: the file to read (`config`) and the layer over it.
struct RunArgs : ConfigOverrides {
  std::optional<std::filesystem::path> config;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

// The merge and its checks; every error is one plain text.
qn::Result<AgentConfig> resolve_config(FileConfig file, ConfigOverrides overrides);

// `run`: --config (or QUARNEL_AGENT_CONFIG) must be readable; otherwise the
// default path is read when it exists, else the file layer is empty.
// `default_path` is for tests.
qn::Result<AgentConfig> load_run_config(RunArgs args,
                                        const std::filesystem::path& default_path = state::default_config_path());

// The service and the installer: the file alone, which must exist.
qn::Result<AgentConfig> load_config(const std::optional<std::filesystem::path>& path);

// The installer: what the agent.toml at `path` holds of the settings install
// writes, as the file has them.
qn::Result<qn::host::WrittenSettings> read_install_settings(const std::filesystem::path& path);

}  // namespace qn::agent
