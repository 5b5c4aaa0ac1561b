#pragma once
// The environment of a program that root starts on a caller's behalf: its
// desktop worker and the apps that worker starts, Chromium as its own
// account, the tools install and uninstall run. The caller's environment is
// the caller's to fill, and every library reads variables of its own (GTK
// its modules from a settings.ini below HOME or XDG_CONFIG_HOME, Mesa its
// drivers from LIBGL_DRIVERS_PATH, the dynamic loader LD_*, ...): no list of
// names to take out of it can ever be whole. So such a program gets an
// environment built from what root chooses:
// - HOME, USER, LOGNAME and SHELL of the account it runs as, from the
//   account database (SHELL only where the account has one given);
// - a fixed PATH of the system's folders (root's with its sbin folders);
// - the locale variables (LANG, LANGUAGE, LC_ALL and glibc's LC_
//   categories) by value: a value with a '/' is no locale's name but a
//   path, from which glibc loads locale files and below which gettext looks
//   for message catalogs, and is left out;
// - what the starter asks for (EnvironmentRules): XDG_RUNTIME_DIR when it is
//   the account's own folder, variables naming a file of the account's own,
//   and variables it takes as they are because it checks them itself;
// and nothing else of the caller's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace qn::platform {

// The account a program runs as, as the account database has it.
struct EnvironmentAccount {
  std::uint32_t uid = 0;
  std::string name;   // USER and LOGNAME
  std::string home;   // HOME
  std::string shell;  // SHELL; not set when empty
};

// Root's entry in the account database; where it has none (a broken
// database), root's name, /root and /bin/sh.
EnvironmentAccount root_account();

// What a starter takes of the caller's environment beyond the locale.
struct EnvironmentRules {
  // XDG_RUNTIME_DIR, when it names a folder (not a link) that the account
  // owns and nobody else may write, reached through folders that only root
  // or the account may change (check_folder_way).
  bool runtime_dir = false;
  // Variables that name a file, each taken when the file is a regular one
  // (not a link) of the account's that nobody else may write, reached as
  // the runtime folder is (XAUTHORITY).
  std::vector<std::string> own_files;
  // Variables taken as they are: the starter or the program checks them
  // itself (DISPLAY, the bus addresses a worker checks), or they are the
  // agent's own settings that no library reads.
  std::vector<std::string> as_given;
  // As as_given, every variable whose name starts with one of these (in
  // the caller's order), the agent's secrets (is_secret_variable) excepted.
  std::vector<std::string> as_given_prefixes;
};

// The fixed PATH of a program of the account `uid`.
std::string_view fixed_path(std::uint32_t uid);

// LANG, LANGUAGE, LC_ALL and glibc's LC_ categories (LC_CTYPE ...
// LC_IDENTIFICATION).
bool is_locale_variable(std::string_view name);

// The environment of a program of `account` that root starts for a caller
// whose environment is `caller`, by the rules above. Variables come in this
// order: HOME, USER, LOGNAME, SHELL, PATH, the locale's (in the caller's
// order), XDG_RUNTIME_DIR, `own_files`, `as_given`, those of
// `as_given_prefixes`. A name the caller has twice counts once, its first
// value (as getenv takes it).
Environment built_environment(const EnvironmentAccount& account, const Environment& caller,
                              const EnvironmentRules& rules = {});

// What a program of root's gets to show windows on a display of root's own
// (platform::foreign_display judges the display): DISPLAY, XAUTHORITY as a
// file of root's, and the runtime folder when root's own. Root's desktop
// worker and root's own Chromium with a window start from these.
EnvironmentRules root_display_rules();

// The rules of root's desktop worker on a display of root's, and of every
// app it starts: root_display_rules(), and the bus addresses (DBUS_SESSION_BUS_ADDRESS,
// DBUS_SYSTEM_BUS_ADDRESS, AT_SPI_BUS_ADDRESS), which the worker checks
// before any library sees them; XDG_SESSION_ID, the logind session whose
// lock state the worker asks for; besides, the agent's own variables, which
// only its own code reads: its log settings (SPDLOG_LEVEL, NO_COLOR) and
// QUARNEL_* but its secrets.
EnvironmentRules desktop_environment_rules();

// Root's environment for its desktop worker and its apps:
// built_environment of root_account() by desktop_environment_rules().
Environment root_desktop_environment(const Environment& caller);

// The environment of a system tool the agent runs for install and
// uninstall (systemctl, useradd, userdel): as root, built_environment of
// root_account() with no rules (the locale alone of the caller's); for
// any other user none, that is the agent's own (the tool runs as that user).
std::optional<Environment> tool_environment();

// This process's environment becomes `env`, whole (what this process
// starts later inherits it).
void replace_environment(const Environment& env);

}  // namespace qn::platform
