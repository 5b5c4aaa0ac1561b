#pragma once
// Who runs Chromium. Every page a journey visits may be hostile, so an agent
// running as root never has one rendered by root: Chromium runs as a system
// account of its own (no login, no home of its own, no groups beside its
// own), with Chromium's sandbox on, in a profile folder that account owns
// inside a folder of root's. Only where that account does not exist, and
// no_sandbox asks for it explicitly, does Chromium run as root without its
// sandbox, with a warning at every start. An agent of an ordinary user runs
// Chromium as itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/accounts.hpp"
#include "platform/process.hpp"

namespace qn::browser {

// The system account Chromium runs as under an agent running as root; install
// makes it, uninstall --purge removes it.
inline constexpr std::string_view kChromiumAccount = "quarnel-chromium";

// A profile folder's name: the prefix and kProfileIdDigits random
// hexadecimal digits, a new name every time. Short, as Chromium's singleton
// socket lands below it under its account (check_socket_room).
inline constexpr std::string_view kProfilePrefix = "quarnel-chromium-";
inline constexpr std::size_t kProfileIdDigits = 10;

// Under Chromium's account a profile folder (quarnel-chromium-<id> in the
// folder choose_account_temp gives, a new name every time) is root's, 0711,
// and holds the owner lock and this folder, the account's own (0700):
// Chromium's --user-data-dir, HOME and TMPDIR. The account passes through
// the folder of root's to its own, but cannot list it, add to it or touch
// the lock. Its name is short because Chromium's singleton socket lands in
// it (see check_socket_room).
inline constexpr std::string_view kAccountDataFolder = "p";

// Where the full browser makes its singleton socket, below its TMPDIR (the
// headless shell makes none): a folder of its own ("XXXXXX" stands for six
// random characters) and the socket in it.
inline constexpr std::string_view kSingletonSocketBelowTemp = "/org.chromium.Chromium.XXXXXX/SingletonSocket";

// The longest path a Unix socket may have (sun_path less its NUL).
inline constexpr std::size_t kMaxSocketPath = 107;

// Whether the program at `path` (its links already followed) makes a
// singleton socket: every Chromium but its headless shell, which is told by
// its file's name (chromium-headless-shell, chrome-headless-shell,
// headless_shell). Pure.
bool makes_singleton_socket(const std::filesystem::path& path);

// The folders of root's own (the 0 is root's user id, the only user whose
// agent runs Chromium as its account), short enough for the full browser's
// singleton socket below any profile folder in them, that take the
// account's profile folders where the temporary folder is too long, in the
// order they are tried.
std::vector<std::filesystem::path> short_account_temps();

// What the choice is made of.
struct RunAsFacts {
  bool root = false;                            // the agent's effective user is root
  std::string account_name;                     // the configured account; "" for none
  std::optional<platform::AccountIds> account;  // that account, when it exists
  bool no_sandbox = false;                      // no_sandbox / --no-sandbox asked for
  bool headed = false;                          // a window is to be shown
};

// Who runs Chromium at one start, and what the log says of it.
struct RunAs {
  enum class Kind {
    self,              // the agent's own user (not root)
    account,           // the account, sandbox on
    root_unsandboxed,  // root without Chromium's sandbox, asked for by no_sandbox
  };
  enum class Say { nothing, info, warn };

  Kind kind = Kind::self;
  std::optional<platform::AccountIds> account;  // for Kind::account
  bool no_sandbox = false;                      // --no-sandbox on Chromium's command line
  Say say = Say::nothing;                       // a line for the log at this start
  std::string line;
};

// Chromium's account under an agent running as root, looked up by its name:
// nullopt where there is none; its ids where it is a sound system account
// (platform::check_system_account: a system user id no one else has, no
// login shell, a locked password, no home, nobody else in its group);
// otherwise an error that says what is wrong with it and how to mend it,
// and Chromium does not run as it (nor as root instead). Blocking.
Result<std::optional<platform::AccountIds>> find_chromium_account(std::string_view name);

// The one rule, pure:
// - not root: the agent's own user, --no-sandbox as asked;
// - root with the account: the account with its sandbox; an asked no_sandbox
//   is ignored and said so (info);
// - root without the account: no_sandbox runs Chromium as root without its
//   sandbox (warn, at every start); without no_sandbox the start fails with
//   how to make the account;
// - root and headed: the account has no access to the display, so only
//   no_sandbox shows a window (as root, warn); otherwise the start fails;
// - an account of user or group id 0 is refused.
Result<RunAs> choose_run_as(const RunAsFacts& facts);

// Chromium's whole environment under its account, built as for every
// program root starts for a caller (platform::built_environment): HOME and
// TMPDIR are its own folder in the profile folder (what Chromium writes
// outside its profile, its singleton socket's folder and font caches
// included, lands there and goes with it), USER and LOGNAME the account
// (`uid`), a fixed PATH, and of the agent's variables only the locale's
// (LANG, LANGUAGE, LC_*, none whose value is a path) and TZ: nothing of
// root's session (XDG_RUNTIME_DIR, DBUS_*, XAUTHORITY, DISPLAY ...) and no
// proxy settings.
platform::Environment account_environment(const std::filesystem::path& profile_dir, std::string_view account_name,
                                          std::uint32_t uid, const platform::Environment& agent);

// Root's own Chromium's whole environment (Kind::root_unsandboxed: the
// account missing and no_sandbox asked for, or a window shown as root),
// built as for every program root starts for a caller
// (platform::built_environment of root's account): root's HOME, USER,
// LOGNAME and SHELL, a fixed PATH, the caller's locale by value, and TMPDIR
// `temp` (the temporary folder the profile folder was made in when it
// passed, else the profile folder itself); with a window (`headed`), also
// what a program of root's gets on a display of root's own
// (platform::root_display_rules: DISPLAY, XAUTHORITY as a file of root's,
// root's runtime folder; launch refuses a display that is not root's own
// before). Nothing else of the caller's: not her HOME (NSS's database and
// the modules it names, fontconfig's and Vulkan's files below it), no
// XDG_*, VK_*, GTK or proxy variable.
platform::Environment root_environment(const std::filesystem::path& temp, bool headed,
                                       const platform::Environment& caller);

// Checks that Chromium's account can be given a profile folder in `temp`:
// `temp` and every folder above it belong to root, and nobody else may write
// them unless they are sticky (as /tmp: nobody can then rename or replace the
// folder root makes there), and each lets others pass through (or the
// account could not reach its own folder). The error names the folder and
// how to mend it. A symbolic link on the way must be root's too
// (platform::check_folder_way). Blocking.
Result<void> check_account_temp(const std::filesystem::path& temp);

// Checks that Chromium under its account, whose TMPDIR is `account_dir` in a
// profile folder in `temp`, can make its singleton socket there: the
// socket's path must fit a Unix socket's (kMaxSocketPath), or the full
// browser dies at its start. The error names the temporary folder, how long
// it may be at most, and what to do. Pure.
Result<void> check_socket_room(const std::filesystem::path& temp, const std::filesystem::path& account_dir);

// Where Chromium's account gets its profile folders at a start, `temp` being
// the agent's temporary folder and `singleton` whether the program makes a
// singleton socket:
// - `temp`, where that socket fits below a profile folder in it (or there is
//   none), once check_account_temp passes it;
// - otherwise the first of `short_temps` that can be had: made when missing
//   and opened as a folder of root's own (platform::open_own_folder: never
//   through a link, never another user's, made 0711 so the account passes
//   through it), with room for the socket, passing check_account_temp. Each
//   one refused is logged at WARN under "browser" with why: a folder another
//   user made in a sticky /tmp is theirs, and never used.
// Where none can be had, the error is check_socket_room's with why each was
// refused. Blocking.
Result<std::filesystem::path> choose_account_temp(const std::filesystem::path& temp, bool singleton,
                                                  const std::vector<std::filesystem::path>& short_temps);

// Where root's own Chromium (run without its account, asked for by
// no_sandbox) gets its profile folders, `temp` being the agent's temporary
// folder: `temp` itself where platform::check_folder_way passes it (root's
// own, or sticky as /tmp, on a way that only root decides); otherwise, as
// where TMPDIR is another user's folder or a link of hers, the first of
// `short_temps` that can be had, made and opened as for the account
// (choose_account_temp). Nothing is ever made in, or taken from, a folder
// another user owns or may write. The error says why `temp` and each of
// `short_temps` were refused. Blocking.
Result<std::filesystem::path> choose_root_temp(const std::filesystem::path& temp,
                                               const std::vector<std::filesystem::path>& short_temps);

}  // namespace qn::browser
