/*
 * Builds a fresh environment for a program instead of filtering the one it would inherit, so a
 * variable that no rule admits is simply absent. built_environment does the work: it starts from
 * the account's identity and the fixed PATH, then copies from the caller what passes the locale
 * test, the ownership test or the name lists. The rule builders feed it, the desktop rules
 * extending the display rules, and root_account supplies the identity for root's cases. Only
 * replace_environment changes the process's own variables.
 */
#include "platform/built_environment.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "platform/own_folder.hpp"

namespace qn::platform {

namespace {

// A value the caller has for `name`: its first, as getenv takes it.
std::optional<std::string> lookup(const Environment& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    // The value is returned as a copy, so built_environment can move it on while the caller's
    // stays whole.
    if (k == name) return v;
  }
  return std::nullopt;
}

// glibc takes a locale's name with a '/' as the path of its files, and
// gettext builds the path of its catalogs from LANGUAGE's names.
bool is_locale_value(std::string_view value) {
  return !value.empty() && value.find('/') == std::string_view::npos;
}

// Whether `path` is something of the account's own that nobody else may
// write, of the kind `want` (S_IFDIR, S_IFREG), not a link, reached through
// folders that only root or this user may change.
bool owned_place(const std::string& path, std::uint32_t uid, mode_t want) {
  // A relative path would depend on the working directory, so it is refused before anything is
  // looked up.
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  // lstat does not follow a link, so a link fails the kind test here. The mask 022 covers write by
  // group and others: 0644 passes, 0664 does not.
  if ((st.st_mode & S_IFMT) != want || st.st_uid != uid || (st.st_mode & 022) != 0) return false;
  const std::filesystem::path p(path);
  if (want == S_IFDIR) return check_folder_way(p, "runtime folder").has_value();
  return check_way_to_file(p, "file").has_value();
}

}  // namespace

EnvironmentAccount root_account() {
  EnvironmentAccount out{0, "root", "/root", "/bin/sh"};
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(0, &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles from 4096 bytes up to 1 MiB (1u <<
    // 20), after which the defaults stand.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (found == nullptr) return out;
  if (pw.pw_name != nullptr && *pw.pw_name != '\0') out.name = pw.pw_name;
  if (pw.pw_dir != nullptr && *pw.pw_dir == '/') out.home = pw.pw_dir;
  // Unlike the name and home, an empty shell replaces the default, which makes built_environment
  // leave SHELL out.
  out.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  return out;
}

std::string_view fixed_path(std::uint32_t uid) {
  return uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" : "/usr/local/bin:/usr/bin:/bin";
}

bool is_locale_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "LANG",       "LANGUAGE", "LC_ALL",     "LC_CTYPE",     "LC_NUMERIC",     "LC_TIME",
      "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER", "LC_NAME",        "LC_ADDRESS",
      "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
  };
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

Environment built_environment(const EnvironmentAccount& account, const Environment& caller,
                              const EnvironmentRules& rules) {
  Environment env;
  env.emplace_back("HOME", account.home.empty() ? std::string("/") : account.home);
  env.emplace_back("USER", account.name);
  env.emplace_back("LOGNAME", account.name);
  if (!account.shell.empty()) env.emplace_back("SHELL", account.shell);
  env.emplace_back("PATH", std::string(fixed_path(account.uid)));
  std::set<std::string_view> seen;
  for (const auto& [name, value] : caller) {
    // The name is marked as seen before its value is judged, so LANG=/x followed by LANG=C gives
    // no LANG at all: the first value decides even when it is refused.
    if (!is_locale_variable(name) || !seen.insert(name).second) continue;
    if (is_locale_value(value)) env.emplace_back(name, value);
  }
  if (rules.runtime_dir) {
    if (auto dir = lookup(caller, "XDG_RUNTIME_DIR"); dir && owned_place(*dir, account.uid, S_IFDIR)) {
      env.emplace_back("XDG_RUNTIME_DIR", std::move(*dir));
    }
  }
  for (const auto& name : rules.own_files) {
    if (auto file = lookup(caller, name); file && owned_place(*file, account.uid, S_IFREG)) {
      env.emplace_back(name, std::move(*file));
    }
  }
  for (const auto& name : rules.as_given) {
    if (auto value = lookup(caller, name)) env.emplace_back(name, std::move(*value));
  }
  if (!rules.as_given_prefixes.empty()) {
    std::set<std::string> taken;
    // Starting from the names already set keeps a prefix from adding one of them a second time.
    // The set holds copies because push_back on env below may move the strings that views would
    // point into.
    for (const auto& [name, value] : env) taken.insert(name);
    for (const auto& entry : caller) {
      const std::string& name = entry.first;
      const bool named = std::any_of(rules.as_given_prefixes.begin(), rules.as_given_prefixes.end(),
                                     [&](const std::string& prefix) { return name.starts_with(prefix); });
      if (!named || is_secret_variable(name) || !taken.insert(name).second) continue;
      env.push_back(entry);
    }
  }
  return env;
}

EnvironmentRules root_display_rules() {
  EnvironmentRules rules;
  rules.runtime_dir = true;
  rules.own_files = {"XAUTHORITY"};
  rules.as_given = {"DISPLAY"};
  return rules;
}

EnvironmentRules desktop_environment_rules() {
  EnvironmentRules rules = root_display_rules();
  rules.as_given.insert(rules.as_given.end(), {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
                                               "AT_SPI_BUS_ADDRESS", "XDG_SESSION_ID", "SPDLOG_LEVEL", "NO_COLOR"});
  rules.as_given_prefixes = {"QUARNEL_"};
  return rules;
}

Environment root_desktop_environment(const Environment& caller) {
  return built_environment(root_account(), caller, desktop_environment_rules());
}

std::optional<Environment> tool_environment() {
  if (::geteuid() != 0) return std::nullopt;
  return built_environment(root_account(), current_environment());
}

void replace_environment(const Environment& env) {
  ::clearenv();
  // With overwrite on, a name listed twice ends with its last value, whereas lookup takes the
  // first.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace qn::platform
