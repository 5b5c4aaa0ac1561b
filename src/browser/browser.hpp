#pragma once
// Starting and ending Chromium: finding the executable, launching it with a
// fixed command line and a private profile folder, its DevTools protocol on
// two pipes it inherits (no network endpoint), and the orderly close. A BrowserHandle owns one running browser;
// dropping it kills the process group, reaps it and removes the profile
// folder on a thread of its own.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "browser/account.hpp"
#include "browser/cdp.hpp"
#include "platform/process.hpp"
#include "platform/process_io.hpp"

namespace qn::log {
class LineBudget;
}  // namespace qn::log

namespace qn::browser {

// The settings of one Chromium start, built by the caller from the
// configuration and the command line.
struct LaunchOptions {
  // Extra command-line arguments, appended unchanged after the fixed switches.
  std::vector<std::string> chromium_args;
  // The configured executable; when set it is the only candidate.
  std::optional<std::filesystem::path> chromium;
  // Show a window (no --headless).
  bool headed = false;
  // Start without Chromium's sandbox. As root only where `account` does not
  // exist (Chromium then runs as root, with a warning at every start); where
  // it exists this is ignored (see choose_run_as).
  bool no_sandbox = false;
  // The account Chromium runs as, with its sandbox, when the agent runs as
  // root; "" for none.
  std::string account = std::string(kChromiumAccount);
};

// The started browser process: a child of the agent in its own process
// group (none when `child` is not valid); dropping it kills the whole group
// and reaps it.
struct ChromiumProcess {
  platform::Process child;

  // The process id (-1 when there is none).
  std::int64_t pid() const noexcept { return child.pid(); }
};

// One started Chromium. Move-only; dropping it ends the process and removes
// the profile folder on a thread of its own. Share it through
// std::shared_ptr where several users hold it.
class BrowserHandle {
 public:
  BrowserHandle() = default;
  BrowserHandle(std::shared_ptr<CdpConnection> connection, ChromiumProcess process,
                std::filesystem::path profile_dir, std::string version);
  BrowserHandle(BrowserHandle&& other) noexcept;
  BrowserHandle& operator=(BrowserHandle&& other) noexcept;
  BrowserHandle(const BrowserHandle&) = delete;
  BrowserHandle& operator=(const BrowserHandle&) = delete;
  ~BrowserHandle();

  // False for a default-constructed or moved-from handle.
  bool valid() const noexcept { return connection_ != nullptr; }

  const std::shared_ptr<CdpConnection>& connection() const noexcept { return connection_; }
  CdpConnection& cdp() const noexcept { return *connection_; }
  ChromiumProcess& process() noexcept { return process_; }
  const ChromiumProcess& process() const noexcept { return process_; }
  const std::filesystem::path& profile_dir() const noexcept { return profile_dir_; }
  // The browser's version: the part of Browser.getVersion's "product" after its last '/'.
  const std::string& version() const noexcept { return version_; }

 private:
  // The release: kill a direct child, start the profile folder's removal
  // thread, let go of the connection, end the process, drop the texts.
  void release() noexcept;

  // Declared in release order.
  std::shared_ptr<CdpConnection> connection_;
  ChromiumProcess process_;
  std::filesystem::path profile_dir_;
  std::string version_;
};


// Time limits of the start and the close; tests shorten them.
struct Timings {
  // From the start of the process to a connected browser that answered
  // Browser.getVersion ("chromium did not start within 30s").
  std::chrono::milliseconds start_limit{std::chrono::seconds(30)};
  // How long a Chromium that closed its DevTools pipes before it answered
  // has to exit (its output then tells why); one still running after it has
  // a connection that cannot be opened, and the start fails at once.
  std::chrono::milliseconds closed_pipes_grace{std::chrono::seconds(3)};
  // Waiting for Browser.close's answer; after it the process is killed.
  std::chrono::milliseconds close_answer_limit{std::chrono::seconds(5)};
  // Waiting for the process to exit after Browser.close was answered.
  std::chrono::milliseconds close_exit_limit{std::chrono::seconds(5)};
  // Profile folder removal: attempts and the pause between them.
  int remove_attempts = 20;
  std::chrono::milliseconds remove_pause{250};
  // The budget Chromium's output is logged under; none: the one of target
  // "chromium" that every Chromium of the process shares (output_budget).
  std::shared_ptr<log::LineBudget> output_lines{};
};

// The budget of `timings`, else the process's one for Chromium's output:
// at TRACE, at most 200 lines a minute, each cut at 512 bytes, then one
// line saying how many were left out (core/log_budget.hpp). A page writes
// to its console as often and as long as it likes, and Chromium prints it.
std::shared_ptr<log::LineBudget> output_budget(const Timings& timings);

// ---- discovery -------------------------------------------------------------

// Whether the browser will show a window: a headless one may be Chromium's
// headless shell.
enum class Display { headless, headed };

// What a candidate must be to be taken.
enum class PathTest {
  exists,      // a file or a folder whose attributes can be read
  is_file,     // exists and is not a folder
  executable,  // a regular file the agent may execute (the PATH search)
};

using EnvGetter = std::function<std::optional<std::string>(std::string_view name)>;
using PathProbe = std::function<bool(const std::string& path, PathTest test)>;

// The search over an environment lookup and a path probe; pure.
// The configured path (is a file) alone; else CHROME_PATH, the usual install
// paths (exists); then each PATH folder (':') with chromium,
// google-chrome, google-chrome-stable, chromium-browser, microsoft-edge
// (executable). Empty PATH entries are skipped. Headless, Chromium's headless
// shell comes first among the install paths and first in each PATH folder.
std::optional<std::string> find_chromium_with(const std::optional<std::string>& configured, Display display,
                                              const EnvGetter& env, const PathProbe& probe);

// The search on this computer: the process environment and the file system.
std::optional<std::filesystem::path> find_chromium(
    const std::optional<std::filesystem::path>& configured, Display display);

// ---- start -----------------------------------------------------------------

// The start a configuration asks for: agent.toml with the options of `run`,
// or the options of `journey run` or `explore`. Each names the executable
// (`chromium`) and the sandbox (`no_sandbox`); one that has them also shows a
// window (`headed`) and adds arguments (`chromium_args`).
template <class Config>
  requires requires(const Config& c) {
    c.chromium;
    c.no_sandbox;
  }
LaunchOptions launch_options(const Config& config) {
  LaunchOptions options;
  options.chromium = config.chromium;
  options.no_sandbox = config.no_sandbox;
  if constexpr (requires { config.headed; }) options.headed = config.headed;
  if constexpr (requires { config.chromium_args; }) options.chromium_args = config.chromium_args;
  return options;
}

// The command line after the program path, in its fixed order;
// `small_shared_memory` adds --disable-dev-shm-usage.
std::vector<std::string> chromium_args(const LaunchOptions& options,
                                       const std::filesystem::path& profile_dir, bool small_shared_memory = false);

// Whether /dev/shm has less room than Chromium needs to keep its shared
// memory there (or cannot be read).
bool shared_memory_is_small();

// The version from a Browser.getVersion answer: "product" after its last '/'
// ("" when "product" is not a text).
std::string version_from_answer(const nlohmann::json& answer);

// "starting {program}: {error}".
std::string starting_context(const std::filesystem::path& program, std::string_view error);

// The account a direct child is started as: its ids (no supplementary
// groups), its whole environment and its working folder.
struct ChildAccount {
  platform::UserIdentity user;
  platform::Environment env;
  std::filesystem::path cwd;
};

// A started Chromium: the process, the read end of its standard error, and
// the agent's ends of its DevTools pipes.
struct StartedChromium {
  ChromiumProcess process;
  platform::Pipe output;    // Chromium's standard error
  platform::Pipe commands;  // Chromium reads DevTools commands from it (its descriptor 3)
  platform::Pipe answers;   // Chromium writes answers and events to it (its descriptor 4)
};

// Starts Chromium: a child in its own process group with standard input and
// output on the null device, standard error on a pipe and the two DevTools
// pipes at descriptors 3 and 4, as `account` when given, else as the agent's
// user with `own_env` as its whole environment when given (else the
// agent's). Gives the started Chromium or the system's error. The wait for
// Chromium's exec holds no thread of the run time (an account's child runs
// its program only after the switch of user).
boost::asio::awaitable<Result<StartedChromium>> spawn_chromium(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const std::optional<ChildAccount>& account = std::nullopt,
                                       const std::optional<platform::Environment>& own_env = std::nullopt);

// Logs every further line of Chromium's standard error under `budget`
// (target "chromium", TRACE) until the output ends.
boost::asio::awaitable<void> drain_output(platform::LineReader reader, std::shared_ptr<log::LineBudget> budget);

// Starts Chromium, connects to its DevTools pipes and reads its version: the
// start is done when Chromium answers Browser.getVersion. As root the
// program must be one that only root may change (platform::check_root_program),
// however it was found. Who runs it is
// chosen first (choose_run_as; its line, if any, is logged under "browser");
// under Chromium's account the profile folder is root's, in the folder
// choose_account_temp gives (the temporary folder, or a short one of the
// agent's own where the full browser's singleton socket would not fit), and
// Chromium's own folder in it (kAccountDataFolder) the account's, and its
// environment account_environment's; root's own Chromium gets its profile
// folder in the folder choose_root_temp gives, and root_environment as its
// whole environment. Root shows a window only on a display of root's own
// (platform::foreign_display of the DISPLAY Chromium is given); on any other
// nothing starts: "chromium does not show a window as root on a display
// that is not root's own: {why}; run --headed as {user}, or as root on a
// display of root's own".
// Errors: check_root_program's (with how to mend it), those of choose_run_as,
// choose_account_temp and choose_root_temp,
// "chromium not found (set QUARNEL_CHROMIUM or the chromium path in the config)",
// the system's text when the profile folder cannot be made, "starting {}: {}",
// "chromium did not start within 30s" (the whole start, up to the answer),
// "chromium exited before listening: {last 20 lines of its output}" (without
// ": " when it wrote nothing), "browser connection: {}" (also for a Chromium
// that closed its DevTools pipes and still runs after closed_pipes_grace),
// or another CdpError text. A failed start ends the process and removes the profile folder.
// Chromium's output is logged under Timings::output_lines (output_budget)
// until it ends.
boost::asio::awaitable<Result<BrowserHandle>> launch(LaunchOptions options, Timings timings = {});

// The same with a program path already chosen (no search); used by launch.
boost::asio::awaitable<Result<BrowserHandle>> launch_program(std::filesystem::path program,
                                                             LaunchOptions options,
                                                             Timings timings = {});

// ---- life and end ----------------------------------------------------------

// True while the browser's DevTools connection is open.
bool is_alive(const BrowserHandle& handle);

// Orderly end: Browser.close (answer awaited at most 5 s), up to 5 s for the
// process to exit, then the handle is dropped. A browser marked unresponsive
// (cdp::mark_unresponsive) is dropped at once. Never fails.
boost::asio::awaitable<void> close(BrowserHandle handle, Timings timings = {});

// Removes a profile folder: up to `attempts` tries `pause` of `clock` apart,
// stopping early once it is gone. Logs at WARN when the folder stays.
// Blocking (it sleeps the calling thread on `clock`).
void remove_profile_dir(const std::filesystem::path& dir, int attempts = 20,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(250),
                        Clock& clock = *system_clock());

// Before the process exits: removes every profile folder this process made
// that is not gone yet (a removal thread may still be at work, or the browser
// was just killed), retrying `pause` apart for at most `limit`, both on
// `clock`. Blocking. Returns how many folders are left.
std::size_t settle_profile_dirs(std::chrono::milliseconds limit,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(50),
                                Clock& clock = *system_clock());

// The profile folders made by this process and not removed yet.
std::size_t listed_profile_dirs();

// For the process's end: no profile folder is made from now on (a browser
// start fails), so that settle_profile_dirs after it leaves none behind. A
// folder being made as it is called is made and listed first.
void close_profile_dirs();

// Removes the profile folders in `base` whose agent is gone (killed,
// crashed): folders of this agent's naming, of this user, whose owner lock
// is free (written or empty), with Chromium's singleton folder they link to.
// A folder without a lock, or one whose lock a live agent holds, stays.
// Returns how many went.
// Blocking. The first browser start in a folder of profile folders (the
// temporary folder, or a short one of the agent's own) calls it.
std::size_t remove_abandoned_profile_dirs(const std::filesystem::path& base);

}  // namespace qn::browser
