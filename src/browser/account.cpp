// Who runs Chromium, its environment under its account, and where its
// account's profile folders may be made.
#include "browser/account.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/built_environment.hpp"
#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"

namespace qn::browser {

namespace {

constexpr std::string_view kTarget = "browser";

// The advice that ends the messages about a missing account; without a name there is no command to
// suggest, only the setting.
std::string make_account_hint(std::string_view name) {
  if (name.empty()) return "configure an account for it";
  return fmt::format(
      "create its account with `quarnel-agent install` or `useradd --system --no-create-home --shell "
      "/usr/sbin/nologin {}`",
      name);
}

}  // namespace

// Gives the account's ids, an empty optional when there is no such account, or an error when the
// lookup fails or the account does not pass the check.
Result<std::optional<platform::AccountIds>> find_chromium_account(std::string_view name) {
  auto found = platform::find_account(name);
  if (!found) return Error(fmt::format("chromium's account {}: {}", name, found.error().text()));
  // A missing account is no error here: choose_run_as() decides whether that means a refusal or a
  // run as root without the sandbox.
  if (!*found) return *found;
  auto sound = platform::check_system_account(name);
  if (!sound) {
    return Error(fmt::format("chromium's account {} is not used: {}; until then chromium does not run as it",
                             name, sound.error().text()));
  }
  // The ids come from the check and not from the first lookup, so those used are those that were
  // checked.
  return std::optional<platform::AccountIds>(*sound);
}

// Decides from the given facts alone and neither looks anything up nor logs: a line to be logged
// is returned in say and line. The order of the cases matters: not root, then headed, then a
// usable account, then none.
Result<RunAs> choose_run_as(const RunAsFacts& facts) {
  RunAs out;
  // Without root there is no other account to change to, so Chromium runs as the caller and
  // no_sandbox is taken as set.
  if (!facts.root) {
    out.kind = RunAs::Kind::self;
    out.no_sandbox = facts.no_sandbox;
    return out;
  }
  const std::string& name = facts.account_name;
  // Comes before the account is considered, so a headed run as root never uses it: it is refused,
  // or with no_sandbox runs as root, even when the account exists.
  if (facts.headed) {
    const std::string why =
        name.empty() ? std::string("a window cannot be shown as another account")
                     : fmt::format("a window cannot be shown as its account {}, which has no access to the display",
                                   name);
    if (!facts.no_sandbox) {
      return Error(fmt::format("chromium must not run as root: {}; run --headed as the desktop's user, or add "
                               "--no-sandbox to show it as root without its sandbox",
                               why));
    }
    out.kind = RunAs::Kind::root_unsandboxed;
    out.no_sandbox = true;
    out.say = RunAs::Say::warn;
    out.line = fmt::format(
        "chromium runs as root without its sandbox (no_sandbox is set; {}): every page it opens is rendered by an "
        "unsandboxed process of root's",
        why);
    return out;
  }
  if (!name.empty() && facts.account) {
    // User or group id 0 would keep root's rights under another name. This is refused even with
    // no_sandbox set, rather than falling through to the case below.
    if (facts.account->uid == 0 || facts.account->gid == 0) {
      return Error(fmt::format("chromium's account {} has user or group id 0; it must be an unprivileged system "
                               "account of its own",
                               name));
    }
    out.kind = RunAs::Kind::account;
    out.account = facts.account;
    // With an account the sandbox stays on whatever the setting says; the setting only adds a line
    // saying that it is ignored.
    out.no_sandbox = false;
    if (facts.no_sandbox) {
      out.say = RunAs::Say::info;
      out.line = fmt::format("no_sandbox is ignored: chromium runs as {} with its sandbox", name);
    }
    return out;
  }
  // From here on there is no account to run as, and only no_sandbox permits a run as root.
  const std::string missing =
      name.empty() ? std::string("no account is configured for it") : fmt::format("there is no account {}", name);
  if (!facts.no_sandbox) {
    return Error(fmt::format("chromium must not run as root ({}): {}, or set no_sandbox = true (--no-sandbox) to run "
                             "it as root without its sandbox",
                             missing, make_account_hint(name)));
  }
  out.kind = RunAs::Kind::root_unsandboxed;
  out.no_sandbox = true;
  out.say = RunAs::Say::warn;
  out.line = fmt::format(
      "chromium runs as root without its sandbox (no_sandbox is set and {}): every page it opens is rendered by an "
      "unsandboxed process of root's; {}",
      missing, make_account_hint(name));
  return out;
}

// The environment for Chromium under its account, with the profile folder as both home and
// temporary folder. Of the agent's own variables, the rules set here name only TZ to be passed as
// given.
platform::Environment account_environment(const std::filesystem::path& profile_dir, std::string_view account_name,
                                          std::uint32_t uid, const platform::Environment& agent) {
  const std::string profile = profile_dir.string();
  platform::EnvironmentRules rules;
  rules.as_given = {"TZ"};
  platform::Environment env =
      platform::built_environment(platform::EnvironmentAccount{uid, std::string(account_name), profile, ""}, agent, rules);
  // Beside HOME: what Chromium writes outside its profile goes with it.
  env.insert(env.begin() + 1, {"TMPDIR", profile});
  return env;
}

// The counterpart for a run as root: a headed run gets the display rules, any other the default
// ones.
platform::Environment root_environment(const std::filesystem::path& temp, bool headed,
                                       const platform::Environment& caller) {
  const platform::EnvironmentRules rules = headed ? platform::root_display_rules() : platform::EnvironmentRules{};
  platform::Environment env = platform::built_environment(platform::root_account(), caller, rules);
  // Beside HOME, as under the account.
  env.insert(env.begin() + 1, {"TMPDIR", temp.string()});
  return env;
}

// Checks temp and each folder above it up to the root, since whoever controls a higher folder can
// swap what lies below. Each must belong to root, be closed to writing by others unless sticky,
// and let others pass through. The first folder that fails is named in the error.
Result<void> check_account_temp(const std::filesystem::path& temp) {
  std::error_code absolute_error;
  // Made absolute so that the walk up ends at the root folder; a relative path would run out of
  // parents before the real ones were checked.
  const std::filesystem::path start = std::filesystem::absolute(temp, absolute_error);
  if (absolute_error) return Error(platform::os_error_text(absolute_error.value()));
  for (std::filesystem::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    const std::string shown = utf8::lossy(dir.string());
    struct stat st {};
    // Followed where it is a link: what counts is the folder Chromium gets.
    if (::stat(dir.c_str(), &st) != 0) {
      return Error(fmt::format("chromium's profile folder in {}: {}: {}", utf8::lossy(start.string()), shown,
                               platform::os_error_text(errno)));
    }
    if (st.st_uid != 0) {
      return Error(fmt::format("chromium's profile folder cannot be made in {}: {} belongs to uid {}, not to root, "
                               "so its owner could replace what root makes there; use a temporary folder of root's "
                               "(TMPDIR), such as /tmp",
                               utf8::lossy(start.string()), shown, st.st_uid));
    }
    // In a sticky folder, users without rights over it can rename or delete only their own
    // entries, so /tmp with mode 1777 passes. Mode 0775 is refused as writable by its group, 0777
    // as writable by others.
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return Error(fmt::format("chromium's profile folder cannot be made in {}: {} is writable by {} (mode {:04o}) "
                               "and not sticky, so they could replace what root makes there; remove that right "
                               "(chmod go-w {}) or use another temporary folder (TMPDIR)",
                               utf8::lossy(start.string()), shown, (st.st_mode & 002) != 0 ? "others" : "its group",
                               st.st_mode & 07777, shown));
    }
    // The account is neither the owner nor counted on to be in the group, so the right to pass
    // must be there for others: 0711 is enough, 0700 and 0750 are not.
    if ((st.st_mode & S_IXOTH) == 0) {
      return Error(fmt::format("chromium's account cannot reach its profile folder in {}: {} is closed to other "
                               "users (mode {:04o}); let others pass through it (chmod o+x {}) or use another "
                               "temporary folder (TMPDIR)",
                               utf8::lossy(start.string()), shown, st.st_mode & 07777, shown));
    }
    // The parent of the root folder is the root folder itself, so the loop's own condition would
    // never end the walk.
    if (dir == dir.parent_path()) break;
  }
  // The way itself: a link on it that another user owns is hers to point
  // elsewhere once root has looked.
  if (auto way = platform::check_folder_way(start, "temporary folder"); !way) {
    return Error(fmt::format("chromium's profile folder cannot be made in {}: {}", utf8::lossy(start.string()),
                             way.error().text()));
  }
  return {};
}

namespace {

// check_socket_room, with what else was tried (", and ..." or "").
Result<void> socket_room(const std::filesystem::path& temp, const std::filesystem::path& account_dir,
                         std::string_view elsewhere) {
  // Lengths are in bytes, as the limit on a socket's path is, and a path of exactly the limit
  // still fits. account_dir must lie in temp, because the subtraction below takes temp's length
  // off the whole.
  const std::size_t socket = account_dir.native().size() + kSingletonSocketBelowTemp.size();
  if (socket <= kMaxSocketPath) return {};
  // What the temporary folder may take at most: the rest of the way is fixed.
  const std::size_t fixed = socket - temp.native().size();
  // Guards the unsigned subtraction, which would wrap when the fixed part alone exceeds the limit.
  // For example, a limit of 100 and a fixed part of 70 leave 30 bytes for the temporary folder; a
  // fixed part of 120 gives 0.
  const std::size_t longest = kMaxSocketPath > fixed ? kMaxSocketPath - fixed : 0;
  return Error(fmt::format("chromium's profile folder cannot be made in {}: chromium's singleton socket there would "
                           "have a path of {} bytes, more than the {} a socket's path may hold{}; use a temporary "
                           "folder (TMPDIR) of at most {} bytes, such as /tmp",
                           utf8::lossy(temp.string()), socket, kMaxSocketPath, elsewhere, longest));
}

// The account's own folder in a profile folder in `temp`, as long as the
// agent makes it.
std::filesystem::path account_dir_in(const std::filesystem::path& temp) {
  // The zeros only stand in for the digits of an id: the path is measured and not created, so just
  // its length counts.
  return temp / (std::string(kProfilePrefix) + std::string(kProfileIdDigits, '0')) / kAccountDataFolder;
}

// Makes or opens `place` as a folder of root's own for profile folders.
Result<void> take_short_temp(const std::filesystem::path& place) {
  // Checked before the folder is opened, so that a place too long to be of use is not created
  // first.
  if (auto room = socket_room(place, account_dir_in(place), ""); !room) return room.error();
  // 0711: the account passes through it to its own folder, and nobody but
  // root may list it or add to it.
  auto opened = platform::open_own_folder(place, 0711);
  if (!opened) return Error(opened.error().message);
  // The folder's own mode passes this check; it is run for the folders above it as well, which
  // open_own_folder() was not asked about here.
  return check_account_temp(place);
}

}  // namespace

// Compares the whole file name with the known headless shells. Any other name counts as making the
// socket, so an unknown or renamed program gets the stricter length check.
bool makes_singleton_socket(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  for (std::string_view shell : {"chromium-headless-shell", "chrome-headless-shell", "headless_shell"}) {
    if (name == shell) return false;
  }
  return true;
}

// Candidates in the order in which they are tried; the first that can be taken is used.
std::vector<std::filesystem::path> short_account_temps() {
  return {"/tmp/quarnel-agent-0", "/var/tmp/quarnel-agent-0"};
}

Result<void> check_socket_room(const std::filesystem::path& temp, const std::filesystem::path& account_dir) {
  return socket_room(temp, account_dir, "");
}

// Keeps temp unless the singleton socket would not fit there, and only then tries the short
// folders. A temp that has room but fails check_account_temp() is returned as an error, without
// trying them.
Result<std::filesystem::path> choose_account_temp(const std::filesystem::path& temp, bool singleton,
                                                  const std::vector<std::filesystem::path>& short_temps) {
  if (!singleton || socket_room(temp, account_dir_in(temp), "")) {
    if (auto usable = check_account_temp(temp); !usable) return usable.error();
    return Result<std::filesystem::path>(boost::system::in_place_value, temp);
  }
  std::string refused;
  for (const auto& place : short_temps) {
    auto taken = take_short_temp(place);
    if (taken) {
      log::debug(kTarget, "the temporary folder leaves chromium's singleton socket no room: its profile folder is "
                          "made in a short folder of the agent's own",
                 {{"temp", utf8::lossy(temp.string())}, {"folder", utf8::lossy(place.string())}});
      return Result<std::filesystem::path>(boost::system::in_place_value, place);
    }
    log::warn(kTarget, "a folder for chromium's profile folders is not used",
              {{"path", utf8::lossy(place.string())}, {"error", taken.error().text()}});
    // Each reason is kept, so that the final error can tell why no candidate would do.
    refused += fmt::format("{}{}", refused.empty() ? "" : "; ", taken.error().text());
  }
  const std::string elsewhere =
      refused.empty() ? std::string() : fmt::format(", and no shorter folder of root's can be had ({})", refused);
  // Reached only when the same check failed above, so room holds an error here. It is run again to
  // work the reasons for the refused folders into the text.
  auto room = socket_room(temp, account_dir_in(temp), elsewhere);
  return room.error();
}

// Keeps temp when the way to it passes the check, and otherwise takes the first usable short
// folder. Unlike choose_account_temp(), it falls back because of who controls the way and not
// because of length; temp's own length is not checked here.
Result<std::filesystem::path> choose_root_temp(const std::filesystem::path& temp,
                                               const std::vector<std::filesystem::path>& short_temps) {
  auto own = platform::check_folder_way(temp, "temporary folder");
  if (own) return Result<std::filesystem::path>(boost::system::in_place_value, temp);
  std::string refused;
  for (const auto& place : short_temps) {
    auto taken = take_short_temp(place);
    if (taken) {
      log::info(kTarget, "the temporary folder is not root's own: chromium's profile folder is made in a folder of "
                         "root's own",
                {{"temp", utf8::lossy(temp.string())}, {"folder", utf8::lossy(place.string())},
                 {"why", own.error().text()}});
      return Result<std::filesystem::path>(boost::system::in_place_value, place);
    }
    log::warn(kTarget, "a folder for chromium's profile folders is not used",
              {{"path", utf8::lossy(place.string())}, {"error", taken.error().text()}});
    // Each reason starts with its separator, since the text follows the first error directly; with
    // no candidates it stays empty.
    refused += fmt::format("; {}", taken.error().text());
  }
  return Error(fmt::format("chromium's profile folder cannot be made: {}, and no folder of root's own can be had{}",
                           own.error().text(), refused));
}

}  // namespace qn::browser
