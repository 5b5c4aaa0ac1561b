/*
 * Starts, closes and focuses the app a worker drives, and works out which windows are that app's.
 * The shared state is w.app: start_app fills it, close_app empties it, and focusing or looking up
 * a window fails while no app entry is set. Ownership is worked out afresh for a lookup:
 * app_processes refreshes the set of own processes, belongs_to_app judges a window against that
 * set, and process_windows applies this to the desktop's window list. Waits are polling loops with
 * deadlines on the worker's clock.
 */
#include "worker/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/float_text.hpp"
#include "platform/process.hpp"

namespace qn::worker::app {

using qn::desktop::Window;

namespace {

const ExeLaunch* exe_of(const AppEntry& e) { return std::get_if<ExeLaunch>(&e.launch); }
const PackagedLaunch* packaged_of(const AppEntry& e) { return std::get_if<PackagedLaunch>(&e.launch); }

// An executable is compared by its whole path, ignoring ASCII case; a packaged app has only an app
// id, so its install folder is compared through same_target. An entry of neither kind matches
// nothing.
bool process_matches(const AppEntry& entry, std::string_view path) {
  if (const auto* p = packaged_of(entry)) return same_target(path, p->app_id);
  if (const auto* x = exe_of(entry)) return text::iequal_ascii(path, x->path);
  return false;
}

// Running processes of this session whose program is the app's.
std::vector<std::uint32_t> running_instances(Worker& w, const AppEntry& entry) {
  std::vector<std::uint32_t> out;
  const std::uint32_t session = w.desk.session.session_id();
  for (const auto& p : w.desk.processes.processes()) {
    if (!p.image_path || !process_matches(entry, *p.image_path)) continue;
    // A copy in another session is passed over, so it does not block a start in this one.
    if (p.session != session) continue;
    out.push_back(p.pid);
  }
  return out;
}

}  // namespace

Window window_record(const backend::WindowFacts& f) {
  return Window{f.title, f.process_id, f.process_path, rect_of(f.rect)};
}

// Falls back on what is known: an untitled window appears by its id in hex (255 gives "window
// 0xff"), and an empty process path is left out.
std::string other_window_name(const backend::WindowFacts& f) {
  const std::string who = f.title.empty() ? fmt::format("window {:#x}", f.id) : text::quote(f.title);
  if (f.process_path.empty()) return fmt::format("{} (another program's window)", who);
  return fmt::format("{} ({}, another program's window)", who, f.process_path);
}

std::string other_window_name(Worker& w, backend::WindowId id) {
  if (auto f = w.desk.windows.window_facts(id)) return other_window_name(*f);
  return fmt::format("window {:#x} (another program's window)", id);
}

// Left and top edges count as inside, right and bottom do not: x = 10 with width 5 covers 10 to
// 14. The sums are made in 64 bits because x + width could overflow 32.
bool contains(const backend::Box& r, std::int32_t x, std::int32_t y) {
  return x >= r.x && y >= r.y && static_cast<std::int64_t>(x) < static_cast<std::int64_t>(r.x) + r.width &&
         static_cast<std::int64_t>(y) < static_cast<std::int64_t>(r.y) + r.height;
}

// Compares a program path with a packaged app id by package name and publisher, whatever stands
// between them in the folder name. For "Demo.Notes_abc1!App" the family is "Demo.Notes_abc1", and
// the lowered path must contain both "\windowsapps\demo.notes_" and "_abc1\". An id without '!' is
// taken whole as the family.
bool same_target(std::string_view path, std::string_view app_id) {
  std::string_view family = app_id.substr(0, app_id.find('!'));
  const auto us = family.rfind('_');
  const std::string package = text::lower(us == std::string_view::npos ? family : family.substr(0, us));
  const std::string publisher = text::lower(us == std::string_view::npos ? std::string_view() : family.substr(us + 1));
  const std::string p = text::lower(path);
  return p.find("\\windowsapps\\" + package + "_") != std::string::npos &&
         p.find("_" + publisher + "\\") != std::string::npos;
}

bool belongs_to_app(const AppEntry& entry, const std::set<std::uint32_t>& own, const backend::WindowFacts& window) {
  // Input-method helper windows live inside the app's own process, so they have to be rejected
  // before the process test below would accept them.
  if (window.class_name == "MSCTFIME UI" || window.class_name == "IME") return false;
  if (window.process_id != 0 && own.count(window.process_id) != 0) return true;
  // A packaged app's process need not descend from the worker, so its windows are also recognised
  // by app id or, failing that, by program path.
  if (const auto* p = packaged_of(entry)) {
    if (window.app_id && text::iequal_ascii(*window.app_id, p->app_id)) return true;
    return same_target(window.process_path, p->app_id);
  }
  return false;
}

// Rebuilds the own set from remembered processes that still run, the worker's direct children, and
// all their descendants. Remembering matters when a middle process exits: if 20 started 30 and
// then ended, no parent link leads to 30 any more, but an earlier call kept it. The returned
// reference is to w.app.own_processes, which the next call replaces, so callers that need a stable
// set copy it.
const std::set<std::uint32_t>& app_processes(Worker& w) {
  const std::uint32_t self = w.desk.processes.own_pid();
  std::set<std::uint32_t> alive;
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& p : w.desk.processes.processes()) {
    alive.insert(p.pid);
    if (p.parent != 0 && p.parent != p.pid) children.emplace(p.parent, p.pid);
  }
  std::vector<std::uint32_t> todo;
  for (std::uint32_t p : w.app.own_processes) {
    if (alive.count(p) != 0) todo.push_back(p);
  }
  const auto [first, last] = children.equal_range(self);
  for (auto it = first; it != last; ++it) todo.push_back(it->second);
  std::set<std::uint32_t> own;
  while (!todo.empty()) {
    const std::uint32_t p = todo.back();
    todo.pop_back();
    // The failed insert ends the walk on a process already seen, even if parent links form a loop.
    // Leaving out the worker itself matters because close_app terminates everything in this set.
    if (p == self || !own.insert(p).second) continue;
    const auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) todo.push_back(it->second);
  }
  w.app.own_processes = std::move(own);
  return w.app.own_processes;
}

std::vector<backend::WindowFacts> process_windows(Worker& w, const AppEntry& entry) {
  const std::set<std::uint32_t> own = app_processes(w);
  std::vector<backend::WindowFacts> out;
  for (backend::WindowId id : w.desk.windows.windows()) {
    auto f = w.desk.windows.window_facts(id);
    // A window may vanish between the listing and this lookup; without facts it is skipped.
    if (f && belongs_to_app(entry, own, *f)) out.push_back(std::move(*f));
  }
  return out;
}

std::vector<std::string> app_environment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    // Only the name before '=' is tested; an entry without '=' is tested whole, since substr
    // accepts npos as its length.
    if (!qn::platform::is_secret_variable(std::string_view(e).substr(0, e.find('=')))) out.push_back(e);
  }
  return out;
}

// Asks the windows to close, waits until none is left or the time is up, then terminates what
// remains of the own processes. A second call returns at once because the entry is already reset.
void close_app(Worker& w) {
  if (!w.app.app) return;
  const AppEntry entry = std::move(*w.app.app);
  w.app.app.reset();
  for (const auto& win : process_windows(w, entry)) w.desk.windows.post_close(win.id);
  const auto deadline = w.clock().now() + w.timings.close_wait;
  while (!process_windows(w, entry).empty() && w.clock().now() < deadline) {
    w.clock().sleep(w.timings.close_step);
  }
  // Only what the worker started (and what that started) is ended; a copy
  // the person runs is theirs.
  for (std::uint32_t p : app_processes(w)) w.desk.processes.terminate(p);
  // Cleared only after the loop above, which needs the remembered processes to find those whose
  // parent has gone.
  w.app.own_processes.clear();
  w.app.process_id.reset();
  w.app.main_window.reset();
  w.app.current_window.reset();
}

Result<Window, Failure> start_app(Worker& w, const AppEntry& entry) {
  const auto started_at = w.clock().now();
  // Copies left over from this worker's own earlier starts are ended; the
  // previous app is closed first, which ends those it knew of.
  const std::set<std::uint32_t> leftovers = app_processes(w);
  // The leftovers are copied before this call because it empties own_processes. With no app open
  // it does nothing, and the loop below ends the matching leftovers.
  close_app(w);
  for (std::uint32_t p : running_instances(w, entry)) {
    if (leftovers.count(p)) {
      w.desk.processes.terminate(p);
      continue;
    }
    return Failure::fail(fmt::format("{} is already running (pid {}); close it first", entry.title, p));
  }

  std::uint32_t pid = 0;
  if (const auto* p = packaged_of(entry)) {
    auto r = w.desk.processes.activate_packaged(p->app_id);
    if (!r) return Failure::fail(fmt::format("starting {}: {}", p->app_id, r.error().text));
    pid = *r;
  } else {
    // The pointer is used unchecked: an entry that is not packaged must hold an ExeLaunch.
    const auto& x = *exe_of(entry);
    backend::Launch l;
    l.path = x.path;
    l.args = x.args;
    l.working_dir = x.working_dir;
    l.environment = app_environment(w.desk.session.environment());
    auto r = w.desk.processes.launch(l);
    if (!r) return Failure::fail(fmt::format("starting {}: {}", x.path, r.error().text));
    pid = *r;
  }
  // Set before the wait, because process_windows recognises windows through own_processes, and
  // both focus_window and the close after a timeout need the entry.
  w.app.app = entry;
  w.app.process_id = pid;
  w.app.own_processes = {pid};

  const auto deadline = w.clock().now() + w.timings.start_wait;
  std::optional<backend::WindowFacts> chosen;
  for (;;) {
    for (const auto& f : process_windows(w, entry)) {
      if (f.title.empty() || f.rect.width <= 0 || f.rect.height <= 0) continue;
      // A window with fewer than three accessible descendants is not taken yet; its content may
      // still be loading, so the next round looks again.
      auto count = w.desk.accessibility.descendant_count(f.id);
      if (!count || *count < 3) continue;
      chosen = f;
      break;
    }
    if (chosen || w.clock().now() >= deadline) break;
    w.clock().sleep(w.timings.start_step);
  }
  if (!chosen) {
    // Resets the state and ends the started processes, so a failed start leaves no app open.
    close_app(w);
    return Failure::fail(fmt::format("{} showed no window within {}s", entry.title,
                                     std::chrono::duration_cast<std::chrono::seconds>(w.timings.start_wait).count()));
  }
  if (chosen->minimized) w.desk.windows.restore(chosen->id);
  w.app.main_window = chosen->id;
  // A failed focus is only logged; the start still succeeds, as the window exists.
  if (auto f = focus_window(w, chosen->id); !f) {
    w.err_line(fmt::format("{}: {}\n", chosen->title, f.error().message));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(w.clock().now() - started_at).count();
  w.err_line(fmt::format("{} started (pid {}), window {} after {} ms\n", entry.title, pid, text::quote(chosen->title), ms));
  w.clock().sleep(w.timings.start_settle);
  return window_record(*chosen);
}

// Brings the app to the front and records in current_window what actually has the input. Fails if
// the window is gone or not the app's, if the screen is locked, or if no window of the app comes
// forward in time.
Result<void, Failure> focus_window(Worker& w, backend::WindowId window) {
  if (!w.app.app) return Failure::fail("the window is no longer open");
  const AppEntry& entry = *w.app.app;
  const std::set<std::uint32_t> own = app_processes(w);
  auto facts = w.desk.windows.window_facts(window);
  if (!facts || !belongs_to_app(entry, own, *facts)) return Failure::fail("the window is no longer open");
  if (w.desk.session.screen_locked()) {
    return Failure::error("the desktop is locked or shows the secure desktop; input is not possible");
  }
  const auto fg = w.desk.windows.foreground();
  const auto fg_facts = fg ? w.desk.windows.window_facts(*fg) : std::nullopt;
  const bool fg_is_menu = fg_facts && fg_facts->menu;
  bool app_has_menu = false;
  for (backend::WindowId id : w.desk.windows.windows()) {
    auto f = w.desk.windows.window_facts(id);
    if (f && f->menu && belongs_to_app(entry, own, *f)) app_has_menu = true;
  }
  const bool fg_belongs = fg_facts && belongs_to_app(entry, own, *fg_facts);
  // Activating a window would dismiss an open menu, so nothing is activated while the app is in
  // front with a menu open. If the menu itself is the foreground window, it becomes the current
  // one instead of the requested window.
  if (fg_belongs && (app_has_menu || fg_is_menu || *fg == window)) {
    w.app.current_window = fg_is_menu ? *fg : window;
    return {};
  }
  // A menu in front is only kept when it is the app's own (the case above); a
  // menu of another program would take the clicks and typed text.
  w.desk.windows.activate(window);
  const auto deadline = w.clock().now() + w.timings.focus_wait;
  std::optional<backend::WindowFacts> last;
  for (;;) {
    const auto now_fg = w.desk.windows.foreground();
    last = now_fg ? w.desk.windows.window_facts(*now_fg) : std::nullopt;
    // Any window of the app will do, not just the requested one: a modal dialog may come forward
    // in its place, and its id is then recorded.
    if (last && belongs_to_app(entry, own, *last)) {
      w.app.current_window = last->id;
      return {};
    }
    if (w.clock().now() >= deadline) break;
    w.clock().sleep(w.timings.focus_step);
  }
  const std::string who = last ? fmt::format("{} ({})", text::quote(last->title), last->process_path) : "no window";
  return Failure::error(fmt::format("the app did not come to the foreground; {} has the input", who));
}

Result<backend::WindowFacts, Failure> app_window(Worker& w) {
  if (!w.app.app) return Failure::error("no app is open");
  const AppEntry& entry = *w.app.app;
  const std::set<std::uint32_t> own = app_processes(w);
  // The foreground comes first, so a dialog the app has just opened is followed. Remembered ids
  // are checked again below because those windows may have closed.
  const std::optional<backend::WindowId> tries[] = {w.desk.windows.foreground(), w.app.current_window, w.app.main_window};
  for (const auto& t : tries) {
    if (!t) continue;
    auto f = w.desk.windows.window_facts(*t);
    if (f && belongs_to_app(entry, own, *f)) {
      w.app.current_window = f->id;
      return *f;
    }
  }
  std::optional<backend::WindowFacts> best;
  for (auto& f : process_windows(w, entry)) {
    const std::int64_t area = static_cast<std::int64_t>(f.rect.width) * f.rect.height;
    // The largest window wins, and >= lets the later one win a tie: of two 800 by 600 windows, the
    // second listed is kept.
    if (!best || area >= static_cast<std::int64_t>(best->rect.width) * best->rect.height) best = f;
  }
  if (!best) return Failure::fail(fmt::format("{} has no open window", entry.title));
  w.app.current_window = best->id;
  return *best;
}

// Lists the app's windows with the one app_window picks at the front; the filter runs last and
// keeps that order, but may drop that window too. The list is empty when no app is open.
std::vector<backend::WindowFacts> target_windows(Worker& w, const std::optional<std::string>& filter) {
  auto main = app_window(w);
  std::vector<backend::WindowFacts> list;
  if (w.app.app) list = process_windows(w, *w.app.app);
  if (main) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& f) { return f.id == main->id; });
    if (it != list.end()) {
      // Copied first, since erase invalidates the iterator.
      backend::WindowFacts m = *it;
      list.erase(it);
      list.insert(list.begin(), m);
    }
  }
  if (filter) {
    std::vector<backend::WindowFacts> kept;
    for (auto& f : list) {
      if (text::text_matches(f.title, *filter)) kept.push_back(f);
    }
    list = std::move(kept);
  }
  return list;
}

// Looking up the windows goes through app_window, so even a plain listing can change
// current_window.
std::vector<Window> list_windows(Worker& w) {
  std::vector<Window> out;
  for (const auto& f : target_windows(w, std::nullopt)) out.push_back(window_record(f));
  return out;
}

// Turns a point relative to the window's top left corner into screen coordinates, dropping
// fractions: (10.7, 20.2) in a window at (100, 50) gives (110, 70). In a window 800 wide, x = 800
// is already outside, and NaN or infinity is refused.
Result<std::pair<std::int32_t, std::int32_t>, Failure> point_in_window(const backend::WindowFacts& window, double x, double y) {
  const bool inside = std::isfinite(x) && std::isfinite(y) && x >= 0 && y >= 0 && x < window.rect.width &&
                      y < window.rect.height;
  if (!inside) {
    return Failure::error(fmt::format("({}, {}) is outside the window ({}\u00d7{})", qn::float_text(x),
                                      qn::float_text(y), window.rect.width, window.rect.height));
  }
  // Limits the value before the cast, because converting a double that does not fit the integer
  // type is undefined. The sums below are 64-bit and are narrowed only at the end.
  auto clamp = [](double v) {
    const double t = std::trunc(v);
    return static_cast<std::int64_t>(std::clamp(t, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
  };
  const std::int64_t sx = window.rect.x + clamp(x);
  const std::int64_t sy = window.rect.y + clamp(y);
  auto narrow = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return std::pair<std::int32_t, std::int32_t>(narrow(sx), narrow(sy));
}

}  // namespace qn::worker::app
