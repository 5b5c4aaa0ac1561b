// Chromium's start, its DevTools pipes, the orderly close and the release of
// a browser handle.
#include "browser/browser.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async/pool.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/float_text.hpp"
#include "core/log.hpp"
#include "core/log_budget.hpp"
#include "core/uuid.hpp"
#include "platform/display_server.hpp"
#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"
#include "platform/process_io.hpp"
#include "platform/unique_fd.hpp"

namespace qn::browser {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "browser";
// A Chromium that closed its DevTools pipes before its first answer and did
// not exit.
constexpr std::string_view kPipesClosedText =
    "browser connection: chromium closed its devtools pipes before it answered and kept running";
// What Chromium writes when it has no display to open a window on, and what
// the agent says then.
constexpr std::string_view kNoDisplayLine = "Missing X server or $DISPLAY";
constexpr std::string_view kNoDisplayText =
    "chromium has no display to show its window on: set DISPLAY to the X display of your desktop (for example "
    "DISPLAY=:0, as echo $DISPLAY shows in a terminal of that desktop), or run without --headed";

// A profile folder's name is kProfilePrefix and its random digits; the
// folder is made exclusively, so a name that is taken is never used.
// The owner lock in each profile folder: the agent that made the folder holds
// it (flock) until the folder is gone, with its process id in it. The lock is
// made under another name (kOwnerLockMaking), held and written there, and
// only then takes its own: a lock found under its name is either held by a
// live agent or free for good, its agent gone, never one being made.
constexpr const char* kOwnerLock = "quarnel-owner.lock";
constexpr const char* kOwnerLockMaking = "quarnel-owner.lock.making";

// The profile folders this process made that are not removed yet: listed as
// they are made (in the same step, under the lock), struck once gone, each
// with its owner lock's descriptor once it has one, closed when struck. The
// agent's exit closes the list (no folder is made after that) and waits for
// it to empty (settle_profile_dirs), so no folder outlives it.
struct ProfileDirs {
  std::mutex mu;
  std::map<std::filesystem::path, platform::UniqueFd> dirs;
  bool closed = false;
};

ProfileDirs& profile_dirs() {
  static auto* dirs = new ProfileDirs;  // never destroyed: used up to the process's end
  return *dirs;
}

void settle_at_exit();

std::string new_profile_name();

// Makes a new profile folder in `base`, owner-only from its first moment
// (cookies, cache and site data of the journey live there) and under a new
// name (never an existing folder), and lists it in the same step: whenever
// the exit looks, every folder made is listed. None once the list is closed.
Result<std::filesystem::path> make_profile_dir(const std::filesystem::path& base) {
  // A program that ends without settling its folders itself (a test program,
  // a tool) still leaves none behind: a removal thread that has not finished
  // when main returns is caught up with at exit.
  static const bool settled_at_exit = (std::atexit(settle_at_exit), true);
  (void)settled_at_exit;
  auto& p = profile_dirs();
  std::lock_guard lock(p.mu);
  if (p.closed) return Error("the agent is ending");
  std::filesystem::path dir = base / new_profile_name();
  int attempts = 0;
  while (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST || ++attempts == 8) return Error(platform::os_error_text(errno));
    dir = base / new_profile_name();
  }
  p.dirs.emplace(dir, platform::UniqueFd());
  return Result<std::filesystem::path>(boost::system::in_place_value, std::move(dir));
}

// Keeps the owner lock with the listed folder. False when the folder is no
// longer listed: the exit has removed it meanwhile.
bool keep_owner_lock(const std::filesystem::path& dir, platform::UniqueFd owner_lock) {
  auto& p = profile_dirs();
  std::lock_guard lock(p.mu);
  auto it = p.dirs.find(dir);
  if (it == p.dirs.end()) return false;
  it->second = std::move(owner_lock);
  return true;
}

void strike_profile_dir(const std::filesystem::path& dir) {
  auto& p = profile_dirs();
  std::lock_guard lock(p.mu);
  auto it = p.dirs.find(dir);
  if (it == p.dirs.end()) return;
  p.dirs.erase(it);  // the folder is gone: its lock goes with it
}

bool listed(const std::filesystem::path& dir) {
  auto& p = profile_dirs();
  std::lock_guard lock(p.mu);
  return p.dirs.count(dir) != 0;
}

// Removes the tree `dir` without following a link in it (Chromium's
// account owns what is in its profile): true once it is gone.
bool remove_whole(const std::filesystem::path& dir, std::string& error) {
  auto done = platform::remove_tree(dir);
  if (done) return true;
  error = done.error().message;
  std::error_code gone;
  (void)std::filesystem::symlink_status(dir, gone);
  return static_cast<bool>(gone);
}

// Chromium keeps its singleton socket in a folder of its own in the
// temporary folder ("org.chromium.Chromium.XXXXXX") and links it from the
// profile as "SingletonSocket"; a browser that is killed leaves that folder
// behind. Removes it while the link still says where it is: true when there
// is none (left), or it is gone; `error` says why it is not.
bool remove_singleton_folder(const std::filesystem::path& profile, std::string& error) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(profile / "SingletonSocket", ec);
  if (ec) return true;  // no link (yet, or any more): nothing of Chromium's outside the profile
  const auto folder = target.parent_path();
  if (!target.is_absolute() || target.filename() != "SingletonSocket" ||
      folder.filename().string().rfind("org.chromium.Chromium.", 0) != 0) {
    return true;  // not a link Chromium made: never followed
  }
  // Only a real folder of this user's is removed.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return true;  // gone already
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return true;
  return remove_whole(folder, error);
}

// One removal attempt: true once the folder is gone. Chromium's singleton
// folder goes first, while the profile still holds the link to it.
bool remove_once(const std::filesystem::path& dir, std::string& error) {
  if (!remove_singleton_folder(dir, error)) return false;
  return remove_whole(dir, error);
}

// Makes the owner lock of a new profile folder, holds it and writes this
// process's id in it, then gives it its name: the descriptor (close-on-exec,
// so no child keeps it).
Result<platform::UniqueFd> hold_owner_lock(const std::filesystem::path& dir) {
  const std::filesystem::path making = dir / kOwnerLockMaking;
  auto fd = platform::create_own_file(AT_FDCWD, making);
  if (!fd) return Error(fmt::format("profile folder lock: {}", fd.error().message));
  // Nobody else looks at the lock under this name: it is taken at once.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Error(fmt::format("profile folder lock: {}", platform::os_error_text(errno)));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::write(fd->get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    return Error(fmt::format("profile folder lock: {}", platform::os_error_text(errno)));
  }
  if (::rename(making.c_str(), (dir / kOwnerLock).c_str()) != 0) {
    return Error(fmt::format("profile folder lock: {}", platform::os_error_text(errno)));
  }
  return std::move(*fd);
}

// Removes a profile folder whose start went no further, and strikes it once
// it is gone (else the exit's settle removes it).
void drop_profile_dir(const std::filesystem::path& dir) {
  if (platform::remove_tree(dir)) strike_profile_dir(dir);
}

// A new profile folder's name. The random digits are the last ones of a new
// UUID, which are random bits only.
std::string new_profile_name() {
  const std::string uuid = uuid_v7();
  return std::string(kProfilePrefix) + uuid.substr(uuid.size() - kProfileIdDigits);
}

// True for a folder of this agent's naming: the prefix and its random digits,
// or the prefix and a UUID (the name an earlier version gave its folders).
bool profile_name(const std::string& name) {
  if (name.compare(0, kProfilePrefix.size(), kProfilePrefix) != 0) return false;
  const std::string_view id = std::string_view(name).substr(kProfilePrefix.size());
  if (id.size() != kProfileIdDigits && id.size() != 36) return false;
  for (std::size_t at = 0; at < id.size(); ++at) {
    const char c = id[at];
    const bool dash = id.size() == 36 && (at == 8 || at == 13 || at == 18 || at == 23);
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Chromium's output is read in lines of at most this many bytes; the rest of
// a longer line is dropped, so a runaway line cannot grow without bound.
constexpr std::size_t kMaxOutputLine = 8192;
}  // namespace

// ---- BrowserHandle ---------------------------------------------------------

BrowserHandle::BrowserHandle(std::shared_ptr<CdpConnection> connection, ChromiumProcess process,
                             std::filesystem::path profile_dir, std::string version)
    : connection_(std::move(connection)),
      process_(std::move(process)),
      profile_dir_(std::move(profile_dir)),
      version_(std::move(version)) {}

BrowserHandle::BrowserHandle(BrowserHandle&& other) noexcept
    : connection_(std::move(other.connection_)),
      process_(std::move(other.process_)),
      profile_dir_(std::move(other.profile_dir_)),
      version_(std::move(other.version_)) {
  other.profile_dir_.clear();
  other.version_.clear();
}

BrowserHandle& BrowserHandle::operator=(BrowserHandle&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    process_ = std::move(other.process_);
    profile_dir_ = std::move(other.profile_dir_);
    version_ = std::move(other.version_);
    other.profile_dir_.clear();
    other.version_.clear();
  }
  return *this;
}

BrowserHandle::~BrowserHandle() { release(); }

void BrowserHandle::release() noexcept {
  // 1. Ask the child (its whole group) to die; an error is of no interest.
  if (process_.child.valid()) (void)process_.child.kill();
  // 2. Remove the profile folder on a thread of its own, never waited for.
  if (!profile_dir_.empty()) {
    auto dir = profile_dir_;
    try {
      std::thread([dir = std::move(dir)] { browser::remove_profile_dir(dir); }).detach();
    } catch (const std::exception& e) {
      log::error(kTarget, "cannot start the thread that removes the profile folder",
                 {{"path", profile_dir_.string()}, {"error", e.what()}});
      std::terminate();
    }
  }
  // 3. Our share of the connection; its reader ends when Chromium's socket does.
  connection_.reset();
  // 4. The process: the child is killed again if needed and reaped.
  process_.child = platform::Process();
  // 5. The texts.
  profile_dir_.clear();
  version_.clear();
}


namespace {

std::string limit_text(std::chrono::milliseconds limit) {
  return float_text(static_cast<double>(limit.count()) / 1000.0);
}

// What a failed start leaves to clean: the process, the connection, the
// profile folder. Released in that order when the start does not complete,
// also when the launching task is cancelled.
struct StartAttempt {
  explicit StartAttempt(std::filesystem::path dir, Timings t) : profile_dir(std::move(dir)), timings(t) {}
  StartAttempt(const StartAttempt&) = delete;
  StartAttempt& operator=(const StartAttempt&) = delete;
  ~StartAttempt() {
    end_process();
    // Only an abandoned start gets here with the folder still owned: remove
    // it without holding up the unwinding task.
    if (!profile_dir.empty()) {
      async::default_pool().execute([dir = profile_dir, t = timings] {
        remove_profile_dir(dir, t.remove_attempts, t.remove_pause);
      });
    }
  }

  void end_process() {
    if (connection) {
      cdp::shutdown(*connection);
      connection.reset();
    }
    process.reset();  // kills the whole group and reaps it
  }

  std::filesystem::path profile_dir;
  Timings timings;
  std::optional<ChromiumProcess> process;
  std::shared_ptr<CdpConnection> connection;
};

// Chromium's output while it starts: each line is logged under the budget
// as it comes, and the last 20 are kept for the message of a Chromium that
// exits before it answers.
struct StartOutput {
  StartOutput(asio::any_io_executor ex, platform::Pipe pipe, std::shared_ptr<log::LineBudget> lines)
      : reader(std::move(ex), std::move(pipe), kMaxOutputLine), budget(std::move(lines)) {}
  platform::LineReader reader;
  std::shared_ptr<log::LineBudget> budget;
  std::deque<std::string> kept;
};

// Reads the output until it ends or the task is stopped (the reader keeps
// what it has buffered for the drain).
asio::awaitable<void> watch_output(std::shared_ptr<StartOutput> output) {
  try {
    while (auto line = co_await output->reader.next_line()) {
      output->budget->line(*line);
      output->kept.push_back(std::move(*line));
      if (output->kept.size() > 20) output->kept.pop_front();
    }
    // A stopped read also ends the loop: the drain goes on counting then, and
    // counts what was left out once, when the output really ends.
    if (output->reader.at_end()) output->budget->flush();
  } catch (const std::exception&) {
    // Stopped: the start is over one way or the other.
  }
}

bool still_running(ChromiumProcess& process) { return process.child.valid() && process.child.is_running(); }

// Chromium closed its pipes before it answered: waits (until `until`) for
// the process to exit, then a moment for the rest of its output. True when it
// exited; false when it is still running at `until`. The watch has stopped
// either way.
asio::awaitable<bool> wait_for_exit(async::Task<void>& watch, ChromiumProcess& process,
                                    async::Clock::time_point until) {
  using std::chrono::milliseconds;
  bool exited = false;
  bool output_ended = false;
  while (!exited && async::Clock::now() < until) {
    const auto step = std::min(until, async::Clock::now() + milliseconds(50));
    if (!still_running(process)) {
      if (!output_ended) {
        (void)co_await async::with_deadline(std::min(until, async::Clock::now() + milliseconds(500)), watch.wait());
      }
      exited = true;
    } else if (output_ended) {
      co_await async::sleep_until(step);
    } else if (co_await async::with_deadline(step, watch.wait())) {
      // Its output ended; the exit that closed it follows.
      output_ended = true;
    }
  }
  watch.abort();
  co_await watch.wait();
  co_return exited;
}

Error exited_before_listening(const std::deque<std::string>& kept) {
  // A window without a display: one line that says so and what to set, in
  // place of the lines Chromium writes on its way out.
  for (const std::string& line : kept) {
    if (line.find(kNoDisplayLine) != std::string::npos) return Error(std::string(kNoDisplayText));
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '\n';
    joined += kept[i];
  }
  if (joined.empty()) return Error("chromium exited before listening");
  return Error(fmt::format("chromium exited before listening: {}", joined));
}

// The steps after the profile folder exists; on failure `attempt` holds what
// must be cleaned.
asio::awaitable<Result<BrowserHandle>> start_in(const std::filesystem::path& program,
                                                const LaunchOptions& options, const Timings& timings,
                                                const std::filesystem::path& data_dir,
                                                const std::optional<ChildAccount>& account,
                                                const std::optional<platform::Environment>& own_env,
                                                StartAttempt& attempt) {
  auto ex = co_await asio::this_coro::executor;
  const auto args = chromium_args(options, data_dir, shared_memory_is_small());
  auto spawned = co_await spawn_chromium(program, args, account, own_env);
  if (!spawned) co_return Error(starting_context(program, spawned.error().text()));
  attempt.process.emplace(std::move(spawned->process));
  // One limit covers the whole start, up to Chromium's first answer.
  const auto deadline = async::Clock::now() + timings.start_limit;
  const Error timed_out(fmt::format("chromium did not start within {}s", limit_text(timings.start_limit)));

  auto output = std::make_shared<StartOutput>(ex, std::move(spawned->output), output_budget(timings));
  auto watch = async::spawn(ex, watch_output(output));

  auto connected = co_await cdp::connect(std::move(spawned->commands), std::move(spawned->answers));
  if (!connected) co_return Error(connected.error().text());
  attempt.connection = *connected;
  // Whom the pages' guard proxies serve: Chromium's account, or the agent's
  // own user (root for a root Chromium without its sandbox).
  cdp::set_browser_user(*attempt.connection, account ? account->user.uid : ::geteuid());

  // Chromium reads the pipe once it is ready; the command waits there until then.
  auto answer = co_await async::with_deadline(
      deadline, cdp::send_command(*attempt.connection, "Browser.getVersion", nlohmann::json::object()));
  if (!answer) co_return timed_out;
  if (!*answer) {
    if (!answer->error().is_closed()) co_return Error(answer->error().text());
    // A Chromium on its way out closes its pipes as it exits: its output
    // says why. One that closed them and runs on can never be reached;
    // waiting out the start limit would change nothing.
    const auto grace = std::min(deadline, async::Clock::now() + timings.closed_pipes_grace);
    if (co_await wait_for_exit(watch, *attempt.process, grace)) co_return exited_before_listening(output->kept);
    co_return Error(std::string(kPipesClosedText));
  }
  std::string version = version_from_answer(**answer);

  // Ready: the rest of the output goes to the drain, with what the reader holds.
  watch.abort();
  co_await watch.wait();
  asio::co_spawn(ex, drain_output(std::move(output->reader), output->budget), asio::detached);

  BrowserHandle handle(std::move(attempt.connection), std::move(*attempt.process),
                       attempt.profile_dir, std::move(version));
  attempt.process.reset();
  attempt.profile_dir.clear();  // the handle owns the folder now
  co_return handle;
}

}  // namespace

asio::awaitable<Result<StartedChromium>> spawn_chromium(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<ChildAccount>& account,
                                                        const std::optional<platform::Environment>& own_env) {
  // The DevTools pipes: Chromium reads commands from its descriptor 3 and
  // writes answers and events to its descriptor 4.
  auto commands = platform::make_pipe();
  if (!commands) co_return commands.error();
  auto answers = platform::make_pipe();
  if (!answers) co_return answers.error();
  const std::vector<platform::PassedHandle> pass = {{commands->read.native_handle(), 3},
                                                    {answers->write.native_handle(), 4}};
  platform::ProcessOptions spec;
  spec.program = program.string();
  spec.args = args;
  spec.stdin_mode = platform::Stdio::null;
  spec.stdout_mode = platform::Stdio::null;
  spec.stderr_mode = platform::Stdio::pipe;
  spec.pass = pass;
  // Zygote, renderers and crash handler share the group and die with it.
  spec.new_process_group = true;
  // And the browser dies with the agent, however the agent ends.
  spec.end_with_parent = true;
  if (account) {
    // Its own user and group, no supplementary groups, an environment of its own.
    spec.user = account->user;
    spec.env = account->env;
    spec.cwd = account->cwd.string();
  } else if (own_env) {
    spec.env = *own_env;
  }
  auto child = co_await platform::async_spawn(std::move(spec));
  if (!child) co_return child.error();
  StartedChromium out;
  out.output = child->take_stderr();
  out.process.child = std::move(*child);
  out.commands = std::move(commands->write);
  out.answers = std::move(answers->read);
  // Chromium's own ends close here: were the agent to keep the writing end of
  // the answers, it would never see that pipe end with Chromium.
  co_return out;
}

std::shared_ptr<log::LineBudget> output_budget(const Timings& timings) {
  if (timings.output_lines) return timings.output_lines;
  log::LineBounds bounds;
  bounds.loud = bounds.lines = 200;
  return log::shared_budget("chromium", log::Level::trace, bounds);
}

asio::awaitable<void> drain_output(platform::LineReader reader, std::shared_ptr<log::LineBudget> budget) {
  try {
    while (auto line = co_await reader.next_line()) budget->line(*line);
    budget->flush();
  } catch (const std::exception&) {
    // Cancelled with the run time: nothing to report.
  }
}

namespace {
// The first start of a browser in a folder of profile folders removes what
// agents that are gone left there; later starts in the same folder do not
// look again.
asio::awaitable<void> sweep_once(std::filesystem::path base) {
  static std::mutex mu;
  static std::set<std::filesystem::path> swept;
  {
    std::lock_guard lock(mu);
    if (!swept.insert(base).second) co_return;
  }
  auto job = [base] { return remove_abandoned_profile_dirs(base); };
  const std::size_t removed = co_await async::blocking(std::move(job));
  if (removed > 0) {
    log::info(kTarget, "removed profile folders of agents that are gone",
              {{"count", std::to_string(removed)}, {"folder", base.string()}});
  }
}
}  // namespace

namespace {

// Who runs Chromium at this start, and the folder its profile folder is
// made in.
struct Decision {
  RunAs run_as;
  std::filesystem::path base;
};

// The caller's first value of `name`, as getenv and the built environment
// take it.
std::optional<std::string> caller_value(const platform::Environment& caller, std::string_view name) {
  for (const auto& [k, v] : caller) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Root shows a window on a display of root's own alone: another user's X
// server would hand root's Chromium her GTK modules and see what it types.
// The display judged is the one Chromium is given (`caller`'s DISPLAY).
// Blocking (platform::foreign_display).
Result<void> check_root_window(const platform::Environment& caller) {
  const auto display = caller_value(caller, "DISPLAY");
  // Without one Chromium says it has no display, and that is told.
  if (!display || display->empty()) return {};
  const auto foreign = platform::foreign_display(*display);
  if (!foreign) return {};
  const std::string who = foreign->server ? foreign->server->shown() : std::string("the display's user");
  return Error(fmt::format("chromium does not show a window as root on a display that is not root's own: {}; run "
                           "--headed as {}, or as root on a display of root's own",
                           foreign->text, who));
}

// Blocking: the account database may be remote, and a folder for the
// account's profile folders may be made.
Result<Decision> decide(const LaunchOptions& options, const std::filesystem::path& program,
                        const std::filesystem::path& temp, const platform::Environment& caller) {
  RunAsFacts facts;
  facts.root = ::geteuid() == 0;
  facts.account_name = options.account;
  facts.no_sandbox = options.no_sandbox;
  facts.headed = options.headed;
  if (facts.root && !options.account.empty() && !options.headed) {
    auto found = find_chromium_account(options.account);
    if (!found) return found.error();
    facts.account = *found;
  }
  if (facts.root) {
    // Root runs Chromium, as itself or as its account: only a program that
    // nobody else may change, however it was found.
    if (auto trusted = platform::check_root_program(program, "chromium"); !trusted) {
      return Error(fmt::format("{}; install chromium where only root may write (as /usr/lib/chromium), or name such "
                               "a program with --chromium or agent.toml's chromium",
                               trusted.error().text()));
    }
  }
  auto run_as = choose_run_as(facts);
  if (!run_as) return run_as.error();
  if (run_as->kind == RunAs::Kind::root_unsandboxed && options.headed) {
    if (auto shown = check_root_window(caller); !shown) return shown.error();
  }
  Decision out{std::move(*run_as), temp};
  if (out.run_as.kind == RunAs::Kind::root_unsandboxed) {
    // Root's own profile folder: never in a folder another user may change.
    auto base = choose_root_temp(temp, short_account_temps());
    if (!base) return base.error();
    out.base = std::move(*base);
  }
  if (out.run_as.kind == RunAs::Kind::account) {
    // The account's own folder is its TMPDIR, where the full browser makes
    // its singleton socket: the profile folder goes where that socket's
    // path fits, decided before anything is made in it. What the program
    // is counts, not what links lead to it.
    std::error_code resolve_error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(program, resolve_error);
    if (resolve_error) resolved = program;
    auto base = choose_account_temp(temp, makes_singleton_socket(resolved), short_account_temps());
    if (!base) return base.error();
    out.base = std::move(*base);
  }
  return out;
}

// Makes the account's own folder in a new profile folder of root's and opens
// the profile folder to passing through: through the profile folder's
// descriptor, so nothing in its place is followed. The system's text on failure.
Result<std::filesystem::path> make_account_folder(const std::filesystem::path& profile_dir,
                                                  const platform::AccountIds& account) {
  auto fd = platform::open_fd(AT_FDCWD, profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return Error(platform::os_error_text(errno));
  if (auto made = platform::make_own_folder_at(fd.get(), kAccountDataFolder, platform::FileOwner{account.uid, account.gid});
      !made) {
    return made.error();
  }
  if (::fchmod(fd.get(), 0711) != 0) return Error(platform::os_error_text(errno));
  return Result<std::filesystem::path>(boost::system::in_place_value, profile_dir / kAccountDataFolder);
}

}  // namespace

asio::awaitable<Result<BrowserHandle>> launch_program(std::filesystem::path program,
                                                      LaunchOptions options, Timings timings) {
  std::error_code temp_error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(temp_error);
  if (temp_error) co_return Error(platform::os_error_text(temp_error.value()));
  // The job owns what it reads: a launch aborted while it waits stops
  // waiting at once, and its frame is gone while the job runs on.
  // One look at the environment: the display judged is the one given.
  const platform::Environment caller = platform::current_environment();
  auto decide_job = [options, program, temp, caller] { return decide(options, program, temp, caller); };
  auto decided = co_await async::blocking(std::move(decide_job));
  if (!decided) co_return decided.error();
  const RunAs& run_as = decided->run_as;
  // Said at every start: a warning about root stays in view.
  if (run_as.say == RunAs::Say::info) log::info(kTarget, run_as.line);
  if (run_as.say == RunAs::Say::warn) log::warn(kTarget, run_as.line);
  options.no_sandbox = run_as.no_sandbox;
  const std::optional<platform::AccountIds> account = run_as.account;
  const std::filesystem::path base = decided->base;
  std::error_code base_ec;
  std::filesystem::create_directories(base, base_ec);  // an error shows in the mkdir below
  // Folders that agents gone before us (killed, crashed) left here.
  co_await sweep_once(base);
  auto made_dir = make_profile_dir(base);
  if (!made_dir) co_return made_dir.error();
  const std::filesystem::path profile_dir = std::move(*made_dir);
  // Chromium's own folder: the profile folder, or under its account the
  // account's folder in it.
  std::filesystem::path data_dir = profile_dir;
  auto held = hold_owner_lock(profile_dir);
  if (!held) {
    drop_profile_dir(profile_dir);
    co_return held.error();
  }
  if (account) {
    auto made = make_account_folder(profile_dir, *account);
    if (!made) {
      held->reset();
      drop_profile_dir(profile_dir);
      co_return Error(fmt::format("chromium's profile folder {}: {}", profile_dir.string(), made.error().text()));
    }
    data_dir = std::move(*made);
  }
  if (!keep_owner_lock(profile_dir, std::move(*held))) {
    // The exit removed the folder under this start: it goes no further.
    drop_profile_dir(profile_dir);
    co_return Error("the agent is ending");
  }

  std::optional<ChildAccount> child_account;
  if (account) {
    child_account.emplace();
    child_account->user = platform::UserIdentity{account->uid, account->gid, {}};
    child_account->env = account_environment(data_dir, options.account, account->uid, caller);
    child_account->cwd = data_dir;
  }
  std::optional<platform::Environment> own_env;
  if (run_as.kind == RunAs::Kind::root_unsandboxed) {
    // Root's own Chromium gets root's environment, nothing of the caller's.
    // Where the temporary folder was refused, what it writes outside its
    // profile (shared memory files, temporary files) goes to its profile
    // folder too, never to that folder.
    own_env = root_environment(base != temp ? profile_dir : temp, options.headed, caller);
  }
  StartAttempt attempt(profile_dir, timings);
  auto started = co_await start_in(program, options, timings, data_dir, child_account, own_env, attempt);
  if (!started) {
    // A failed start leaves nothing behind: the process group is killed and
    // reaped first, then the folder goes before the error is returned.
    attempt.end_process();
    attempt.profile_dir.clear();
    // A named job: a temporary lambda inside co_await is destroyed twice by g++ 12.
    auto remove_job = [dir = profile_dir.string(), attempts = timings.remove_attempts,
                       pause = timings.remove_pause] { remove_profile_dir(dir, attempts, pause); };
    co_await async::blocking(std::move(remove_job));
    co_return started.error();
  }
  co_return std::move(*started);
}

asio::awaitable<Result<BrowserHandle>> launch(LaunchOptions options, Timings timings) {
  auto program = find_chromium(options.chromium, options.headed ? Display::headed : Display::headless);
  if (!program) {
    co_return Error("chromium not found (set QUARNEL_CHROMIUM or the chromium path in the config)");
  }
  co_return co_await launch_program(std::move(*program), std::move(options), timings);
}

bool is_alive(const BrowserHandle& handle) {
  return handle.valid() && !cdp::is_closed(handle.cdp());
}

asio::awaitable<void> close(BrowserHandle handle, Timings timings) {
  if (!handle.valid()) co_return;
  // A browser known not to answer is not asked: it is ended at once.
  if (cdp::is_unresponsive(handle.cdp())) {
    BrowserHandle dropped = std::move(handle);
    co_return;
  }
  bool answered = false;
  try {
    auto outcome = co_await async::with_timeout(
        timings.close_answer_limit,
        cdp::send_command(handle.cdp(), "Browser.close", nlohmann::json::object()));
    // Any outcome, an error included, counts: only silence means a hung browser.
    answered = outcome.has_value();
  } catch (const std::exception&) {
  }
  if (answered) {
    try {
      auto& child = handle.process().child;
      if (child.valid()) {
        (void)co_await async::with_timeout(timings.close_exit_limit, platform::async_wait(child));
      }
    } catch (const std::exception&) {
    }
  }
  // The release kills what is left and removes the profile folder.
  { BrowserHandle dropped = std::move(handle); }
}

void remove_profile_dir(const std::filesystem::path& dir, int attempts, std::chrono::milliseconds pause,
                        Clock& clock) {
  std::string last;
  for (int i = 0; i < attempts; ++i) {
    std::string error;
    if (remove_once(dir, error)) {
      strike_profile_dir(dir);
      return;
    }
    last = std::move(error);
    clock.sleep(pause);
  }
  log::warn(kTarget, "the profile folder could not be removed", {{"path", dir.string()}, {"error", last}});
}

std::size_t settle_profile_dirs(std::chrono::milliseconds limit, std::chrono::milliseconds pause, Clock& clock) {
  const auto until = clock.now() + limit;
  for (;;) {
    std::vector<std::filesystem::path> left;
    {
      auto& p = profile_dirs();
      std::lock_guard lock(p.mu);
      for (const auto& [dir, owner_lock] : p.dirs) left.push_back(dir);
    }
    // Removed here too, not only waited for: after a kill there is no
    // removal thread, and a second remover beside one does no harm.
    std::size_t still = 0;
    for (const auto& dir : left) {
      std::string error;
      if (remove_once(dir, error)) {
        strike_profile_dir(dir);
      } else {
        ++still;
      }
    }
    if (still == 0 || clock.now() >= until) return still;
    clock.sleep(pause);
  }
}

std::size_t remove_abandoned_profile_dirs(const std::filesystem::path& base) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path dir = it->path();
    if (!profile_name(dir.filename().string()) || listed(dir)) continue;
    // Only a real folder of this user's (as root, also one that holds the
    // folder of Chromium's account).
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const auto lock = platform::open_fd(AT_FDCWD, (dir / kOwnerLock).c_str(), O_RDONLY | O_NOFOLLOW);
    if (!lock) continue;  // no lock: not ours to judge
    // Held: its agent lives. Free: its agent is gone, whatever the lock holds
    // (a lock takes its name only once it is held and written; one that is
    // empty was left by an agent that made it so).
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      std::string error;
      if (remove_once(dir, error)) ++removed;
    }
  }
  return removed;
}

void close_profile_dirs() {
  auto& p = profile_dirs();
  std::lock_guard lock(p.mu);
  p.closed = true;
}

std::size_t listed_profile_dirs() {
  auto& p = profile_dirs();
  std::lock_guard lock(p.mu);
  return p.dirs.size();
}


namespace {
void settle_at_exit() { (void)browser::settle_profile_dirs(std::chrono::seconds(10)); }
}  // namespace
}  // namespace qn::browser
