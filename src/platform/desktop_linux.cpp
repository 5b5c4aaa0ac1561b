// The desktop of an X11 session: the parts (X11, the accessibility bus,
// Tesseract) put together, with processes from /proc, apps started as our own
// children, and the apps of the freedesktop desktop entries.
#include "platform/desktop_linux.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/desktop_entries.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace qn::platform::desktop::linux_desktop {

namespace {

namespace fs = std::filesystem;

// The session reported for a process on another display, with no DISPLAY, or with an environment
// that cannot be read.
constexpr std::uint32_t kOtherSession = 0xFFFFFFFFu;

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The display number of a display name (":1", "host:10.0"); 0 when unreadable.
std::uint32_t display_number(std::string_view name) {
  // The last colon counts, as a host part may hold colons itself. Parsing stops at the first
  // non-digit, so "host:10.0" gives 10; without digits n stays 0.
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = name.substr(colon + 1);
  std::uint32_t n = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return n;
}

std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  // readlink writes no terminator, so the string is built from the returned length, at most 4095
  // bytes.
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report size 0. Binary mode and std::string keep the NUL bytes that process_session splits on.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A zombie keeps its /proc entry; it is no running process.
bool is_zombie(std::uint32_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  // No readable stat usually means the process ended after it was listed, so it counts as not
  // running.
  if (!stat) return true;
  // The command name stands in parentheses and may hold spaces and ")" itself, so only the last
  // ")" is sure to end it. In "42 (a) b) Z 1" the state letter is two places after that one.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Stands in where there is no notification area: create() reports failure, and next_event() ends
// an event loop at its first call.
class NoTray : public TrayHost {
 public:
  bool create() override { return false; }
  void add_icon(std::string_view) override {}
  void update_icon(std::string_view) override {}
  void remove_icon() override {}
  std::optional<TrayEvent> next_event() override { return std::nullopt; }
  std::uint32_t show_menu(const std::vector<MenuItem>&) override { return 0; }
  void post(TrayEvent) override {}
  void destroy() override {}
};

// Joins the backends and adds what they do not cover: processes, launching and app entries.
// Window, pixel and input calls go to x_, element calls take window facts from x_ to a11y_, and
// recognition goes to ocr_. The apps launched here are kept in children_, which processes,
// process_session and terminate consult. No lock guards that map, so these calls must not run at
// the same time.
class LinuxDesktop : public Desktop {
 public:
  LinuxDesktop(std::string display, std::unique_ptr<X11> x, std::unique_ptr<Accessibility> a)
      : display_(std::move(display)), x_(std::move(x)), a11y_(std::move(a)) {}

  ~LinuxDesktop() override {
    // Apps the worker started and did not close end with it.
    for (auto& [pid, p] : children_) (void)p.terminate();
  }

  Clock& clock() override { return system_clock(); }

  // The display number serves as the session id: ":1" is session 1. process_session compares
  // against the same number.
  std::uint32_t session_id() override { return display_number(display_); }
  std::optional<std::string> input_desktop_name() override { return std::string("default"); }
  Box virtual_screen() override { return x_->screen(); }
  std::optional<std::string> env(std::string_view name) override { return getenv_opt(std::string(name).c_str()); }
  std::vector<std::string> environment() override {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
  }

  std::vector<WindowId> windows() override { return x_->windows(); }
  std::optional<WindowFacts> window_facts(WindowId w) override { return x_->facts(w); }
  std::optional<WindowId> foreground() override { return x_->foreground(); }
  void restore(WindowId w) override { x_->restore(w); }
  void activate(WindowId w) override { x_->activate(w); }
  void post_close(WindowId w) override { x_->close(w); }

  std::vector<ProcessFacts> processes() override {
    // Done before the walk, because process_session answers for a pid in children_ without looking
    // at /proc.
    reap_children();
    std::vector<ProcessFacts> out;
    std::error_code ec;
    // With the error code overloads a failure ends the walk and keeps the processes found so far,
    // where the plain ones would throw.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::uint32_t pid = 0;
      const auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
      // Only a name that is a number to its last character is a process: "self" fails to parse,
      // and "12x" leaves p short of the end.
      if (err != std::errc() || p != name.data() + name.size() || pid == 0) continue;
      if (is_zombie(pid)) continue;
      ProcessFacts f;
      f.pid = pid;
      // The link is often unreadable for other users' processes; such a process is still listed,
      // without a path.
      f.image_path = read_link(fmt::format("/proc/{}/exe", pid));
      f.session = process_session(pid);
      out.push_back(std::move(f));
    }
    return out;
  }

  // A process belongs to this session when it runs on this display.
  std::uint32_t process_session(std::uint32_t pid) override {
    // An app launched here belongs to this session whatever its environment says.
    if (children_.count(pid)) return session_id();
    auto env = read_file(fmt::format("/proc/{}/environ", pid));
    if (!env) return kOtherSession;
    std::size_t start = 0;
    // The block holds NUL-separated entries, and the last may lack its NUL. For "A=1", NUL,
    // "DISPLAY=:1" the first entry ends at 3, the next starts at 4 and matches. The first DISPLAY
    // entry decides.
    while (start < env->size()) {
      const std::size_t end = env->find('\0', start);
      std::string_view var(env->data() + start, (end == std::string::npos ? env->size() : end) - start);
      if (var.starts_with("DISPLAY=")) {
        var.remove_prefix(8);
        // Only the display number is compared, so in session 1 both ":1" and ":1.0" match. The
        // colon test is needed because display_number gives 0 for text without a colon, which
        // would otherwise pass for session 0.
        return display_number(var) == session_id() && var.find(':') != std::string_view::npos ? session_id()
                                                                                               : kOtherSession;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return kOtherSession;
  }

  std::optional<std::string> process_path(std::uint32_t pid) override {
    return read_link(fmt::format("/proc/{}/exe", pid));
  }

  void terminate(std::uint32_t pid) override {
    auto it = children_.find(pid);
    // A child started here is ended through its Process, which must happen before the erase
    // destroys that object. Any other pid gets SIGKILL directly, and no outcome is reported.
    if (it != children_.end()) {
      (void)it->second.terminate();
      children_.erase(it);
      return;
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  DResult<std::uint32_t> launch(const Launch& l) override {
    qn::platform::ProcessOptions o;
    o.program = l.path;
    o.args = l.args;
    Environment env;
    for (const auto& e : l.environment) {
      // Splits at the first "=", so "A=b=c" becomes A with the value "b=c"; an entry without "="
      // is left out.
      const auto eq = e.find('=');
      if (eq == std::string::npos) continue;
      env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
    }
    o.env = std::move(env);
    if (l.working_dir) o.cwd = *l.working_dir;
    o.stdin_mode = Stdio::null;
    o.stdout_mode = Stdio::null;
    o.stderr_mode = Stdio::null;
    // In a group of its own the app does not get signals meant for the worker's group, such as
    // Ctrl+C in a terminal.
    o.new_process_group = true;
    auto p = qn::platform::spawn(o);
    if (!p) return Fault::failed(p.error().message);
    // Taken before the move below, which leaves *p without its process.
    const auto pid = static_cast<std::uint32_t>(p->pid());
    children_.emplace(pid, std::move(*p));
    return pid;
  }

  DResult<std::uint32_t> activate_packaged(std::string_view) override {
    return Fault::failed("packaged apps do not exist on this system");
  }

  // Facts are fetched afresh on each call, so a window closed in the meantime is answered as gone
  // before the accessibility side is asked. The three calls after this one do the same.
  DResult<ElementPtr> window_element(WindowId w) override {
    auto f = x_->facts(w);
    if (!f) return Fault::gone("the window is gone");
    return a11y_->window_element(*f);
  }
  DResult<std::vector<ElementPtr>> find_all(WindowId w, const Condition& c) override {
    auto f = x_->facts(w);
    if (!f) return Fault::gone("the window is gone");
    return a11y_->find_all(*f, c);
  }
  DResult<ElementPtr> subtree(WindowId w) override {
    auto f = x_->facts(w);
    if (!f) return Fault::gone("the window is gone");
    return a11y_->subtree(*f);
  }
  DResult<std::size_t> descendant_count(WindowId w) override {
    auto f = x_->facts(w);
    if (!f) return Fault::gone("the window is gone");
    return a11y_->descendant_count(*f);
  }

  bool captures_window_content() override { return x_->captures_window_content(); }
  DResult<Pixels> capture(WindowId w, Box area) override { return x_->capture(w, area); }

  DResult<std::uint32_t> ocr_max_dimension() override { return ocr_.max_dimension(); }
  DResult<std::vector<OcrLine>> recognize(const Pixels& image, Box) override { return ocr_.recognize(image); }

  DResult<void> move_cursor(std::int32_t x, std::int32_t y) override { return x_->move_cursor(x, y); }
  std::size_t send(const std::vector<InputEvent>& events) override { return x_->send(events); }
  std::string last_input_error() override { return x_->last_input_error(); }
  std::uint32_t double_click_ms() override { return 400; }
  std::optional<LayoutKey> key_for_char(char32_t c) override { return x_->key_for_char(c); }

  std::vector<ShortcutEntry> shortcuts() override {
    const auto dirs = entries::data_dirs(getenv_opt("XDG_DATA_HOME"), getenv_opt("XDG_DATA_DIRS"), getenv_opt("HOME"));
    // An unset PATH is passed on as an empty one.
    const auto apps = entries::startable_apps(entries::read_entries(dirs), getenv_opt("PATH").value_or(""));
    std::vector<ShortcutEntry> out;
    for (const auto& a : apps) {
      ShortcutEntry s;
      s.name = a.name;
      s.target = a.program;
      s.working_dir = a.working_dir;
      s.listed = a.listed;
      // The arguments are already split, so they go into argument_list and the single-text field
      // stays empty.
      s.argument_list = a.args;
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<RegisteredApp> registered_apps() override { return {}; }
  std::vector<PackagedApp> packaged_apps() override { return {}; }
  // Nothing is expanded: "$HOME/x" comes back as it is.
  std::string expand_env(std::string_view text) override { return std::string(text); }
  bool is_executable_file(std::string_view path) override {
    // A relative path would depend on the worker's current folder, so it is refused.
    if (path.empty() || path.front() != '/') return false;
    const std::string p(path);
    struct stat st {};
    // stat follows links, so a link to a program counts. The regular-file test is needed because
    // directories usually carry the execute bit too.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  }
  bool is_directory(std::string_view path) override {
    std::error_code ec;
    // The error code overload makes a path that cannot be examined answer false instead of
    // throwing.
    return !path.empty() && path.front() == '/' && fs::is_directory(std::string(path), ec);
  }

  std::shared_ptr<TrayHost> tray_host() override { return std::make_shared<NoTray>(); }

 private:
  // Children that ended are collected, so that their ids are free again and
  // they do not show as running.
  void reap_children() {
    for (auto it = children_.begin(); it != children_.end();) {
      auto ended = it->second.try_wait();
      // A failed check and a child that still runs both leave the entry in place for the next
      // pass.
      if (ended && *ended) {
        (void)it->second.reap();
        // erase gives the next entry; stepping on from the erased iterator would be undefined.
        it = children_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::string display_;
  std::unique_ptr<X11> x_;
  std::unique_ptr<Accessibility> a11y_;
  Ocr ocr_;
  // Keyed by process id. An entry comes in through launch and leaves through terminate or
  // reap_children; the destructor terminates the rest.
  std::map<std::uint32_t, qn::platform::Process> children_;
};

}  // namespace

// Checks the environment first, then connects to X11 and last to the accessibility side. The first
// step that fails decides the text returned, and no desktop is made unless all succeed.
OpenResult open() {
  const auto display = getenv_opt("DISPLAY");
  if (!display || display->empty()) return std::string(kNoDesktopHere);
  // One sign of a session bus is enough: either address variable being set, or a "bus" entry in
  // the runtime folder, such as /run/user/1000/bus.
  const bool bus = getenv_opt("DBUS_SESSION_BUS_ADDRESS").has_value() || getenv_opt("AT_SPI_BUS_ADDRESS").has_value() ||
                   [] {
                     auto rt = getenv_opt("XDG_RUNTIME_DIR");
                     std::error_code ec;
                     return rt && fs::exists(*rt + "/bus", ec);
                   }();
  if (!bus) {
    return fmt::format("desktop automation is not available on this system: no D-Bus session bus for the "
                       "accessibility bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  }
  auto x = X11::open(*display);
  if (!x) return fmt::format("desktop automation is not available on this system: {}", x.error());
  auto a = Accessibility::open();
  if (!a) return fmt::format("desktop automation is not available on this system: {}", a.error());
  return std::unique_ptr<Desktop>(new LinuxDesktop(*display, std::move(*x), std::move(*a)));
}

}  // namespace qn::platform::desktop::linux_desktop
