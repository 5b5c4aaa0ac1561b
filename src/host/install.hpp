#pragma once
// `install` and `uninstall`: the agent as the system's service.
//
// install: checks (elevation, the URL, autologon needs a desktop user and a
// display manager it can set up; the program, configuration and state
// folders, what is in them and the way to them, where they exist, are
// root's and writable by no one else, since another user's place may be
// held open by her and is never taken over, --force included; the running
// program and the desktop's module beside it are ones nobody but root may
// change; the desktop user resolves; a unit file install did not write
// needs --force; unless the runner has enrolled, the enrollment token is
// read and must carry its prefix), stops a running
// service (60 polls 500 ms apart), copies the running program into the
// program folder from the file that runs (40 attempts 250 ms apart; a
// warning when it is an unoptimised build), creates (each folder given its
// mode, whatever the umask) and protects the state and configuration
// folders, stores the enrollment token unless the runner has enrolled,
// writes agent.toml (kept unless --force, with a warning naming each
// option given that the kept file does not hold; every file written new and
// renamed into place) and loads it back, sets the
// display manager's automatic login of the desktop user when asked
// (host/autologon.hpp; no password), creates Chromium's system account
// (kChromiumAccount) unless it exists and then records that it made it,
// creates or changes the service with its recovery settings, starts it and
// prints a summary naming every drop-in in force for the unit. Every error
// ends the command; what earlier steps did
// stays, and running it again repairs it.
//
// uninstall: refuses, before it changes anything, install's records where
// someone other than root could have written them, and a restore record
// that names anything but the display manager's files, keys and lines that
// autologon writes; stops and deletes the service, deletes the program copy unless
// it is the running program, turns off the autologon that install recorded
// (unless QUARNEL_KEEP_AUTOLOGON is set), giving the display manager's
// configuration back as it was, and keeps or removes (--purge) the state
// and configuration folders, the unit's own drop-in folders and Chromium's
// account. The account goes only
// where install recorded that it made it (an account an administrator made
// stays, and so does one of an installation older than the record), after
// its processes, all of them the agent's Chromiums, are ended. An account
// that still cannot go does not stop the rest: the folders are removed all
// the same, and the command ends with an error that says what stayed and
// why.
//
// Progress and prompts go to standard error, results to standard output.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "host/install_request.hpp"
#include "platform/accounts.hpp"
#include "platform/console.hpp"
#include "platform/file_security.hpp"
#include "platform/service_manager.hpp"
#include "platform/write_atomic.hpp"

namespace qn::host {

// Where the installation lives.
struct Layout {
  std::filesystem::path program_dir;
  std::string program_name;
  std::filesystem::path config_dir;  // holds agent.toml
  std::filesystem::path state_dir;   // enrollment, token, applied configuration, logs
  std::string access_note;           // who may read the folders, for the summary
  // The root the display manager's configuration is found under.
  std::filesystem::path system_root;

  std::filesystem::path program() const { return program_dir / program_name; }
  // The desktop's module, which the program's desktop workers load from
  // beside it.
  std::filesystem::path desktop_module() const { return program_dir / "quarnel-desktop-x11.so"; }
  std::filesystem::path config_file() const { return config_dir / "agent.toml"; }
  std::filesystem::path token_file() const { return state_dir / "enrollment-token"; }
  std::filesystem::path enrollment_marker() const { return state_dir / "state.json"; }
  // What install turned on, so that uninstall turns off exactly that.
  std::filesystem::path record_file() const { return state_dir / "install-record"; }
  // Written when install made Chromium's account (root-only), so that
  // uninstall --purge removes that account and no other.
  std::filesystem::path account_record_file() const { return state_dir / "chromium-account"; }
  // What autologon changed in the display manager's configuration, to give
  // it back (root-only; never a password).
  std::filesystem::path autologon_restore_file() const { return state_dir / "autologon-restore.json"; }

  // This system's places: /opt/quarnel/quarnel-agent, /etc/quarnel-agent,
  // /var/lib/quarnel-agent.
  static Layout system();
  // The same places under another root folder.
  static Layout under(const std::filesystem::path& root);
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Whether this program was built with the compiler's optimisation (Release,
// RelWithDebInfo); the default build (Debug) is not, and is several times
// larger and slower.
inline constexpr bool kThisProgramOptimised =
#ifdef __OPTIMIZE__
    true;
#else
    false;
#endif

// Where `make release` leaves the optimised program, from the source tree's
// top (the desktop's module beside it): the folder the warning of an
// unoptimised install sends the user to.
inline constexpr std::string_view kReleaseProgram = "build-release/src/agent/quarnel-agent";

// What the two commands use of the system.
struct InstallContext {
  platform::Accounts* accounts = nullptr;
  platform::ServiceControl* services = nullptr;
  platform::Files* files = nullptr;
  // Owner of the display manager's files that autologon writes (root's);
  // none leaves them the writer's.
  std::optional<platform::FileOwner> system_file_owner = platform::FileOwner{0, 0};
  platform::Console* console = nullptr;
  EnvLookup env;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Loads the written agent.toml as the service will (the file alone).
  std::function<qn::Result<void>(const std::filesystem::path&)> load_config;
  // Reads what an agent.toml that is kept holds of install's settings (the
  // file alone); unset or failing, it is taken to hold none of them.
  std::function<qn::Result<WrittenSettings>(const std::filesystem::path&)> read_settings;
  // Whether the running program, which install copies, is an optimised build.
  bool program_optimised = kThisProgramOptimised;
};

qn::Result<void> install(const InstallRequest& request, const Layout& layout, InstallContext& ctx);
qn::Result<void> uninstall(bool purge, const Layout& layout, InstallContext& ctx);

// The text of agent.toml for a request; `token_file` is written only when
// given (the file exists). The error is the "--desktop-user needs
// --desktop-apps" message.
qn::Result<std::string> render_agent_toml(const InstallRequest& request,
                                          const std::optional<std::filesystem::path>& token_file);

// The options of `request` whose values `kept` (the agent.toml that stays)
// does not hold, by their names ("--ca-cert"), in the order of install's help.
std::vector<std::string> options_not_applied(const InstallRequest& request, const WrittenSettings& kept);

// The desktop_apps option split at commas, each piece trimmed, empty ones dropped.
std::vector<std::string> split_apps(std::string_view typed);

// The service's registration and recovery settings.
platform::ServiceRecord service_record(const Layout& layout);
platform::FailureActions failure_actions();

// The account part of a desktop user text: after its last backslash.
std::string_view account_part(std::string_view desktop_user);

// The install record: what install turned on.
struct InstallRecord {
  bool autologon = false;
  friend bool operator==(const InstallRecord&, const InstallRecord&) = default;
};
std::string render_record(const InstallRecord& record);
qn::Result<InstallRecord> parse_record(std::string_view text);

// The record that install made an account: the account's name on a line of
// its own, after a comment. Whether `text` names `account` so.
std::string render_account_record(std::string_view account);
bool records_account(std::string_view text, std::string_view account);

}  // namespace qn::host
