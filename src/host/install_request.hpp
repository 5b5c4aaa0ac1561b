#pragma once
// The options of `install`, as its command line gives them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qn::host {

struct InstallRequest {
  std::string server_url;
  std::optional<std::filesystem::path> enrollment_token_file;
  std::optional<std::string> desktop_user;
  std::optional<std::string> desktop_apps;  // as typed: comma-separated names or "*"
  bool autologon = false;
  bool explore = false;
  std::optional<std::filesystem::path> ca_cert;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  bool force = false;
  friend bool operator==(const InstallRequest&, const InstallRequest&) = default;
};

// What an agent.toml holds of the settings install writes from its options.
struct WrittenSettings {
  std::optional<std::string> server_url;
  std::optional<std::filesystem::path> ca_cert;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  bool explore = false;
  std::optional<std::string> desktop_user;
  std::vector<std::string> desktop_apps;
  friend bool operator==(const WrittenSettings&, const WrittenSettings&) = default;
};

}  // namespace qn::host
