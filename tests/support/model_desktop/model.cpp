/*
 * Plays a desktop described by a JSON fixture: processes, windows, element trees, a tray and a
 * clock, all in memory. ModelDesktop::from_json fills one shared Impl, and the desktop methods,
 * the elements they hand out and the injected input read and change that same state. Input goes
 * through send to apply, which may click, type or run an element's effects. Time stands still
 * until something sleeps on the clock, and that is what makes delayed windows appear. Most actions
 * leave a JSON line in the trace, so a test can check what was done and in which order.
 */
#include "support/model_desktop/model.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

// POSIX leaves it to the program to declare this variable; environment() walks it when the fixture
// has no env of its own.
extern char** environ;

namespace qn::testing {

using Json = nlohmann::json;

namespace {

// Folds only A to Z, whatever the locale; bytes above ASCII stay as they are, so names that differ
// in the case of an accented letter compare as different.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequal(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

// Reads [x, y, width, height]. Anything but an array of four leaves the box at its defaults, while
// an entry that is not a number throws.
Box box_of(const Json& j) {
  Box b;
  if (j.is_array() && j.size() == 4) {
    b.x = j[0].get<std::int32_t>();
    b.y = j[1].get<std::int32_t>();
    b.width = j[2].get<std::int32_t>();
    b.height = j[3].get<std::int32_t>();
  }
  return b;
}

// The right and bottom edges are outside: with x 100 and width 800 the columns 100 to 899 are in
// and 900 is not, so two windows side by side never both hold a point.
bool contains(const Box& b, std::int32_t x, std::int32_t y) {
  return x >= b.x && y >= b.y && x < b.x + b.width && y < b.y + b.height;
}

// A missing or non-string value means that the element has no toggle state at all, while a string
// other than "on" and "mixed" counts as off.
std::optional<ToggleState> toggle_of(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto s = j.get<std::string>();
  if (s == "on") return ToggleState::on;
  if (s == "mixed") return ToggleState::mixed;
  return ToggleState::off;
}

// As with toggle_of, no string means no expand state, and an unknown string falls to the last
// case, collapsed.
std::optional<ExpandState> expand_of(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto s = j.get<std::string>();
  if (s == "expanded") return ExpandState::expanded;
  if (s == "partial") return ExpandState::partial;
  if (s == "leaf") return ExpandState::leaf;
  return ExpandState::collapsed;
}

// An explicit null counts as a missing key and gives the fallback. A value of the wrong type
// throws; while from_json is reading, that becomes its error text.
template <class T>
T opt(const Json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Encodes by range in one to four bytes. U+20AC takes the third branch: 0xE0 | 2, 0x80 | 0x02 and
// 0x80 | 0x2C give E2 82 AC.
std::string utf8_of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock

WallTime ModelClock::wall() const {
  // t_ is the only thing that moves. Wall time and monotonic time are fixed bases plus t_, so they
  // advance together; this base equals the default start of ManualClock.
  std::lock_guard lock(mu_);
  return WallTime(std::chrono::hours(24 * 365 * 56)) + std::chrono::duration_cast<WallTime::duration>(t_);
}

MonoTime ModelClock::now() const {
  std::lock_guard lock(mu_);
  return MonoTime(std::chrono::hours(24) + t_);
}

// Nothing really waits: the sleep adds its length to t_ and completes at once. An asio awaitable
// starts suspended, so time moves when the result is awaited, not when this is called.
boost::asio::awaitable<void> ModelClock::sleep_for(std::chrono::nanoseconds d) {
  sleep(d);
  co_return;
}

boost::asio::awaitable<void> ModelClock::sleep_until(MonoTime t) {
  {
    std::lock_guard lock(mu_);
    // Uses the same 24 hour base as now(), or the deadline would be off by the difference. With t_
    // at 2 s and t at 24 h + 5 s, t_ grows by 3 s; a deadline already past changes nothing.
    const auto at = MonoTime(std::chrono::hours(24) + t_);
    if (t > at) t_ += t - at;
  }
  co_return;
}

void ModelClock::sleep(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // Zero and negative lengths are ignored, so the clock never runs backwards.
  if (d.count() > 0) t_ += d;
}

// Cuts to whole milliseconds: 1.9 ms gives 1. Window appearance is compared with this value, so a
// window due at 5 ms shows once five full milliseconds have passed.
std::chrono::milliseconds ModelClock::elapsed() const {
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(t_);
}

// ---------------------------------------------------------------------------
// Tray

Result<void, std::string> ModelTray::create(std::string_view tooltip, const std::vector<MenuItem>& menu) {
  std::lock_guard lock(mu_);
  // A configured failure returns before anything is recorded, so seen_ shows no icon and the
  // scripted choices stay unqueued.
  if (fail_create_) return *fail_create_;
  seen_.icon = true;
  seen_.created_on = std::this_thread::get_id();
  seen_.tooltips.emplace_back(tooltip);
  seen_.menus.push_back(menu);
  // The choices scripted in the fixture become events only once the icon exists, as a person could
  // not pick from a menu before that. Clearing them keeps a second create() from replaying them.
  for (const auto c : choices_) queue_.push_back(TrayEvent::chosen(c));
  choices_.clear();
  cv_.notify_all();
  return {};
}

void ModelTray::update(std::string_view tooltip, const std::vector<MenuItem>& menu) {
  std::lock_guard lock(mu_);
  seen_.tooltips.emplace_back(tooltip);
  seen_.menus.push_back(menu);
  cv_.notify_all();
}

// Blocks without a time limit until an event is queued, so it never returns an empty optional. A
// caller that wants its loop to end has to have an event posted.
std::optional<TrayEvent> ModelTray::next_event() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty(); });
  const TrayEvent e = queue_.front();
  queue_.erase(queue_.begin());
  return e;
}

void ModelTray::post(TrayEvent e) {
  std::lock_guard lock(mu_);
  queue_.push_back(e);
  // The one condition variable serves both next_event and wait_for, which wait for different
  // things. Waking a single thread could pick the one whose condition still fails and leave the
  // other asleep.
  cv_.notify_all();
}

void ModelTray::destroy() {
  std::lock_guard lock(mu_);
  seen_.icon = false;
  seen_.destroyed = true;
  seen_.destroyed_on = std::this_thread::get_id();
  cv_.notify_all();
}

ModelTray::Seen ModelTray::seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

// Checks pred at once and again after each notification, for at most 10 s of real time, not model
// time; the result is what pred gives at the end. pred runs with mu_ held.
bool ModelTray::wait_for(const std::function<bool(const Seen&)>& pred) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(seen_); });
}

// ---------------------------------------------------------------------------
// Model state

struct ModelNode {
  // Identifies the node in Impl::nodes. Elements keep this number instead of a pointer, which is
  // how they notice that the node has been removed.
  int id = 0;
  WindowId window = 0;
  // Null for the root of a window, and remove_node relies on that to tell the root from other
  // nodes. Ownership runs the other way, through children.
  ModelNode* parent = nullptr;
  std::optional<std::string> role;
  std::string name;
  std::string automation_id;
  std::string class_name;
  Box rect;
  bool offscreen = false;
  bool enabled = true;
  bool focused = false;
  bool password = false;
  bool has_value = false;
  std::string value;
  bool readonly = false;
  bool focusable = false;
  std::optional<ToggleState> toggle;
  // The toggle call succeeds but leaves the state as it was, like a control that accepts the call
  // and does nothing.
  bool ignores_toggle = false;
  // Makes toggle_state fail from the first successful toggle call on; `toggled` remembers that
  // call, even when ignores_toggle kept the state unchanged.
  bool toggle_unreadable_after = false;
  bool toggled = false;
  bool selectable = false;
  bool selected = false;
  std::optional<ExpandState> expand;
  bool invoke = false;
  bool scroll = false;
  // Names of properties that cannot be read. `fails` below holds the names of calls that report a
  // failure; both use the spellings of the fixture.
  std::set<std::string> unreadable;
  std::set<std::string> fails;
  Json on_invoke = Json::array();
  // When not null, name_tree reports these in place of the real children, so a raw view of the
  // tree can differ from the one that subtree gives.
  Json raw_children;
  std::vector<std::unique_ptr<ModelNode>> children;
};

struct ModelWindow {
  WindowId id = 0;
  std::uint32_t pid = 0;
  std::string title;
  std::string class_name;
  Box rect;
  bool minimized = false;
  bool hidden = false;
  std::optional<std::string> app_id;
  // A point on the model clock counted from its start, not a delay; add_window adds the fixture's
  // delay to the time of creation.
  std::chrono::milliseconds appear_at{0};
  bool ignores_close = false;
  bool no_element = false;
  // A closed window keeps its entry in Impl::windows and is only marked here, so pointers to it
  // and loops over that map stay valid. Impl::window() hides it from then on.
  bool closed = false;
  bool popup = false;  // placed by itself: on the screen, not among the windows
  bool menu = false;
  std::array<std::uint8_t, 3> colour{200, 200, 200};
  bool pattern = false;
  Json words = Json::array();
  std::unique_ptr<ModelNode> root;
};

struct ModelProcess {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint32_t session = 0;
  std::string path;
  bool path_unreadable = false;
};

// The state behind ModelDesktop and its elements. Three views of the windows must agree: `windows`
// owns them, including closed ones, `z` orders the open ones, and `nodes` points into the trees of
// the open ones. close_window and remove_node keep them in step; code that drops a window or node
// by other means would leave stale entries.
struct ModelDesktop::Impl {
  Json fixture;
  std::uint32_t session = 1;
  bool screen_locked = false;
  Box screen{0, 0, 1920, 1080};
  std::optional<std::map<std::string, std::string>> env;
  std::string trace_file;
  std::vector<std::string> trace;
  std::map<WindowId, std::unique_ptr<ModelWindow>> windows;
  std::vector<WindowId> z;  // top first
  std::map<std::uint32_t, ModelProcess> processes;
  // Pointers without ownership into the window trees. An entry has to go before its node is
  // destroyed, which is the work of forget_nodes.
  std::map<int, ModelNode*> nodes;
  std::optional<WindowId> foreground;
  std::optional<WindowId> key_focus;  // taken without activation; else the foreground has it
  bool foreground_locked = false;
  int holds = 0;
  // Input events applied while no display hold was active; send adds to it and inputs_outside_hold
  // reports it.
  long unheld_inputs = 0;
  WindowId next_window = 0x10010;
  std::uint32_t next_pid = 4000;
  std::uint32_t own_pid = 10;  // the worker's process
  int next_node = 1;
  std::int32_t cursor_x = 0, cursor_y = 0;
  std::set<std::uint16_t> keys_down;
  bool select_all = false;
  // The first half of a surrogate pair, kept between two char_down events until type_unit sees the
  // second half; zero means none.
  std::uint16_t pending_high = 0;
  std::optional<int> focused_node;
  // Total count of input events after which send is cut short once; compared with `sent`, which
  // counts over all calls.
  std::optional<long> block_after;
  long sent = 0;
  std::vector<ShortcutEntry> shortcuts;
  ModelClock* clock = nullptr;

  void log(Json event) {
    // The replace handler puts a substitute for bytes that are not valid UTF-8, where dump would
    // otherwise throw, so odd titles or paths can still be logged.
    const std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    trace.push_back(line);
    if (!trace_file.empty()) {
      // Opened for appending and closed again for each event, so a line is already in the file
      // when the call that logged it goes on, and another process can read it.
      std::ofstream out(trace_file, std::ios::app);
      out << line << '\n';
    }
  }

  std::chrono::milliseconds now() const { return clock->elapsed(); }

  // Neither `minimized` nor being covered matters here. A window counts from the moment the clock
  // reaches appear_at until it is closed, unless it is hidden.
  bool visible(const ModelWindow& w) const { return !w.closed && !w.hidden && now() >= w.appear_at; }

  std::unique_ptr<ModelNode> build_node(const Json& spec, WindowId window, ModelNode* parent) {
    auto n = std::make_unique<ModelNode>();
    // Numbers only go up and are never used again, so an element of a removed node cannot come to
    // mean a newer one.
    n->id = next_node++;
    n->window = window;
    n->parent = parent;
    const std::string role = opt<std::string>(spec, "role", "pane");
    // "unknown" leaves the role empty, which find_all never matches when a role is asked for. A
    // missing role is different: it becomes "pane".
    if (role != "unknown") n->role = role;
    n->name = opt<std::string>(spec, "name", "");
    n->automation_id = opt<std::string>(spec, "automationId", "");
    n->class_name = opt<std::string>(spec, "className", "");
    // A node without a rect takes that of its parent, which is complete by now because a parent is
    // filled in before its children are built.
    if (spec.contains("rect")) {
      n->rect = box_of(spec["rect"]);
    } else if (parent != nullptr) {
      n->rect = parent->rect;
    }
    n->offscreen = opt<bool>(spec, "offscreen", false);
    n->enabled = opt<bool>(spec, "enabled", true);
    n->focused = opt<bool>(spec, "focused", false);
    n->password = opt<bool>(spec, "password", false);
    if (spec.contains("value") && !spec["value"].is_null()) {
      n->has_value = true;
      n->value = spec["value"].get<std::string>();
    }
    n->readonly = opt<bool>(spec, "readonly", false);
    // An element with a value can take the focus unless the fixture says otherwise; similarly, the
    // mere presence of "selected", even false, makes an element selectable.
    n->focusable = opt<bool>(spec, "focusable", n->has_value);
    n->toggle = toggle_of(spec.value("toggle", Json()));
    n->ignores_toggle = opt<bool>(spec, "ignores_toggle", false);
    n->toggle_unreadable_after = opt<bool>(spec, "toggle_unreadable_after", false);
    n->selectable = opt<bool>(spec, "selectable", spec.contains("selected"));
    n->selected = opt<bool>(spec, "selected", false);
    n->expand = expand_of(spec.value("expand", Json()));
    // Buttons, menu items and hyperlinks can be invoked by default. This reads the local role, not
    // n->role, which is empty for "unknown".
    n->invoke = opt<bool>(spec, "invoke", role == "button" || role == "menuitem" || role == "hyperlink");
    n->scroll = opt<bool>(spec, "scroll_into_view", false);
    for (const auto& u : spec.value("unreadable", Json::array())) n->unreadable.insert(u.get<std::string>());
    for (const auto& f : spec.value("fails", Json::array())) n->fails.insert(f.get<std::string>());
    n->on_invoke = spec.value("on_invoke", Json::array());
    n->raw_children = spec.value("raw_children", Json());
    nodes[n->id] = n.get();
    for (const auto& c : spec.value("children", Json::array())) n->children.push_back(build_node(c, window, n.get()));
    return n;
  }

  // Builds a window on top of the stack with its element tree. `base` is the current model time: a
  // window added at 300 ms with appear_ms 200 appears at 500 ms. Its place in the stack is taken
  // at once, so until then it is listed in `z` but not visible.
  WindowId add_window(const Json& spec, std::uint32_t pid, std::chrono::milliseconds base) {
    auto w = std::make_unique<ModelWindow>();
    w->id = next_window;
    next_window += 0x10;
    w->pid = pid;
    w->title = opt<std::string>(spec, "title", "");
    w->class_name = opt<std::string>(spec, "class", "ModelWindow");
    w->rect = spec.contains("rect") ? box_of(spec["rect"]) : Box{100, 100, 800, 600};
    w->minimized = opt<bool>(spec, "minimized", false);
    w->hidden = opt<bool>(spec, "hidden", false);
    if (spec.contains("app_id") && spec["app_id"].is_string()) w->app_id = spec["app_id"].get<std::string>();
    w->appear_at = base + std::chrono::milliseconds(opt<std::int64_t>(spec, "appear_ms", 0));
    w->ignores_close = opt<bool>(spec, "ignores_close", false);
    w->no_element = opt<bool>(spec, "no_element", false);
    w->popup = opt<bool>(spec, "popup", false);
    w->menu = opt<bool>(spec, "menu", false);
    if (spec.contains("colour")) {
      for (int i = 0; i < 3; ++i) w->colour[i] = spec["colour"][i].get<std::uint8_t>();
    }
    w->pattern = opt<bool>(spec, "pattern", false);
    w->words = spec.value("words", Json::array());
    // A fixture may leave out the tree or parts of its root. The root then takes the role
    // "window", the title and the window's rectangle, so that searches and clicks have at least
    // one element to land on.
    Json tree = spec.value("tree", Json::object());
    if (!tree.contains("role")) tree["role"] = "window";
    if (!tree.contains("name")) tree["name"] = w->title;
    if (!tree.contains("rect")) tree["rect"] = Json::array({w->rect.x, w->rect.y, w->rect.width, w->rect.height});
    // Copied because w is moved into the map below, while the id is still needed for the stack and
    // the result.
    const WindowId id = w->id;
    w->root = build_node(tree, id, nullptr);
    if (opt<bool>(spec, "foreground", false)) foreground = id;
    windows[id] = std::move(w);
    z.insert(z.begin(), id);
    return id;
  }

  ModelWindow* window(WindowId id) {
    auto it = windows.find(id);
    if (it == windows.end() || it->second->closed) return nullptr;
    return it->second.get();
  }

  // Takes the whole subtree out of `nodes` and drops the focus if it was inside. It does not
  // destroy anything, so it has to run while the nodes still exist.
  void forget_nodes(ModelNode* n) {
    nodes.erase(n->id);
    if (focused_node == n->id) focused_node.reset();
    for (auto& c : n->children) forget_nodes(c.get());
  }

  void close_window(WindowId id) {
    ModelWindow* w = window(id);
    if (w == nullptr) return;
    // The entry and its tree stay in `windows`; only the marks, the node index, the stack and both
    // kinds of focus are cleared. The process is left running, and post_close decides about that.
    w->closed = true;
    forget_nodes(w->root.get());
    z.erase(std::remove(z.begin(), z.end(), id), z.end());
    if (foreground == id) foreground.reset();
    if (key_focus == id) key_focus.reset();
  }

  bool descends_from_worker(std::uint32_t pid) const {
    // The limit on hops ends the walk when the fixture's parents form a loop. Reaching a pid
    // without an entry also ends it, with false.
    for (int hops = 0; hops < 64; ++hops) {
      auto it = processes.find(pid);
      if (it == processes.end()) return false;
      if (it->second.parent == own_pid) return true;
      pid = it->second.parent;
    }
    return false;
  }

  // The process ends; its children go to the worker when they descend from
  // it (it collects orphans), else to the system's first process.
  void end_process(std::uint32_t pid) {
    // Decided before the entry is erased, since the walk starts from it. With worker 10, launcher
    // 4000 and child 4001, the end of 4000 makes 10 the parent of 4001.
    const std::uint32_t adopter = descends_from_worker(pid) ? own_pid : 1;
    processes.erase(pid);
    for (auto& [child, p] : processes) {
      if (p.parent == pid) p.parent = adopter;
    }
    for (auto& [id, w] : windows) {
      // Closing inside the loop is possible because close_window only marks the entry and erases
      // nothing from this map.
      if (w->pid == pid && !w->closed) close_window(id);
    }
  }

  // A process from its fixture entry {pid, parent, session, path,
  // path_unreadable, windows}; its windows appear from now on.
  std::uint32_t add_process(const Json& p, std::uint32_t parent) {
    ModelProcess proc;
    // A pid given in the fixture is used as it is, and a second process with the same pid replaces
    // the first entry. The `parent` argument and the desktop's session count only where the entry
    // names none.
    proc.pid = p.contains("pid") ? p["pid"].get<std::uint32_t>() : next_pid++;
    proc.parent = opt<std::uint32_t>(p, "parent", parent);
    proc.session = opt<std::uint32_t>(p, "session", session);
    proc.path = opt<std::string>(p, "path", "");
    proc.path_unreadable = opt<bool>(p, "path_unreadable", false);
    processes[proc.pid] = proc;
    for (const auto& w : p.value("windows", Json::array())) add_window(w, proc.pid, now());
    return proc.pid;
  }

  // A started app's process (from its fixture entry), the processes it
  // starts in turn (`children`, each with children of its own), and its end
  // at once when it is a launcher (`launcher_exits`).
  std::uint32_t start_app_process(const Json& spec, std::uint32_t pid, const std::string& path) {
    Json p = spec;
    p["pid"] = pid;
    p["path"] = path;
    p.erase("children");
    const std::uint32_t started = add_process(p, own_pid);
    // The children have to exist before the launcher ends, so that end_process can find them and
    // give them a new parent. The pid returned may then belong to a process that is already gone.
    start_children(spec, started);
    if (opt<bool>(spec, "launcher_exits", false)) end_process(started);
    return started;
  }
  void start_children(const Json& spec, std::uint32_t parent) {
    for (const auto& c : spec.value("children", Json::array())) {
      Json p = c;
      p.erase("children");
      const std::uint32_t child = add_process(p, parent);
      start_children(c, child);
    }
  }

  ModelNode* node(int id) {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : it->second;
  }

  void remove_node(ModelNode* n) {
    // A window cannot do without its root, so removing the root closes the window.
    if (n->parent == nullptr) {
      close_window(n->window);
      return;
    }
    // The index must be cleared first: erasing n from its parent's list destroys it and everything
    // below it.
    forget_nodes(n);
    auto& sibs = n->parent->children;
    sibs.erase(std::remove_if(sibs.begin(), sibs.end(), [&](const auto& c) { return c.get() == n; }), sibs.end());
  }

  // Searches a node before its children and the children in order, so the first in tree order wins
  // when an id is used twice.
  ModelNode* find_by_automation_id(ModelNode* n, std::string_view aid) {
    if (n->automation_id == aid) return n;
    for (auto& c : n->children) {
      if (auto* f = find_by_automation_id(c.get(), aid)) return f;
    }
    return nullptr;
  }

  void run_effects(ModelNode* n) {
    // The effects, the window and the pid are copied because an effect may destroy n along with
    // its list. The copied pid also lets an open_window that follows a close_window still open its
    // window, for the same process.
    const Json effects = n->on_invoke;
    const WindowId win = n->window;
    const std::uint32_t pid = window(win) != nullptr ? window(win)->pid : 0;
    for (const auto& e : effects) {
      if (e.contains("remove")) {
        const std::string target = e["remove"].get<std::string>();
        ModelWindow* w = window(win);
        if (w == nullptr) continue;
        ModelNode* victim = target == "self" ? node(n->id) : find_by_automation_id(w->root.get(), target);
        if (victim != nullptr) remove_node(victim);
      } else if (e.contains("open_window")) {
        add_window(e["open_window"], pid, now());
      } else if (e.contains("close_window")) {
        // Unlike post_close, this never ends the process, even when it was the last window.
        close_window(win);
      }
    }
  }

  // Keeps one node focused through this path: the old one loses its flag first. A pending
  // select-all is dropped, or the next typed character would clear the newly focused field.
  void focus(ModelNode* n) {
    if (focused_node) {
      if (auto* old = node(*focused_node)) old->focused = false;
    }
    focused_node = n->id;
    n->focused = true;
    select_all = false;
  }

  // A physical click at the cursor acts on the deepest element under it.
  void physical_click() {
    for (WindowId id : z) {
      ModelWindow* w = window(id);
      // The topmost visible window at the point takes the click, and nothing below it is tried,
      // even if no element of it is hit.
      if (w == nullptr || !visible(*w) || !contains(w->rect, cursor_x, cursor_y)) continue;
      ModelNode* hit = nullptr;
      // Each node that holds the point overwrites `hit`, so a child beats its parent and a later
      // sibling beats an earlier one. A node that is offscreen or misses the point hides its whole
      // subtree.
      std::function<void(ModelNode*)> walk = [&](ModelNode* n) {
        if (n->offscreen || !contains(n->rect, cursor_x, cursor_y)) return;
        hit = n;
        for (auto& c : n->children) walk(c.get());
      };
      walk(w->root.get());
      if (hit == nullptr) return;
      log({{"event", "click_on"}, {"element", hit->automation_id.empty() ? hit->name : hit->automation_id}});
      // Focus comes before the action, because run_effects may destroy the node. Of the actions
      // below only the first that applies is taken: a button with a toggle state is toggled and
      // not invoked.
      if (hit->focusable) focus(hit);
      if (hit->toggle) {
        // Anything but on becomes on, so a mixed state goes to on first and to off with the next
        // click.
        hit->toggle = *hit->toggle == ToggleState::on ? ToggleState::off : ToggleState::on;
      } else if (hit->invoke) {
        run_effects(hit);
      } else if (hit->selectable) {
        hit->selected = true;
      } else if (hit->expand) {
        hit->expand = *hit->expand == ExpandState::expanded ? ExpandState::collapsed : ExpandState::expanded;
      }
      return;
    }
  }

  // Takes one UTF-16 unit. A first half is kept and types nothing; 0xD83D followed by 0xDE00 gives
  // 0x10000 + 0xF400 + 0x200 = U+1F600. A second half without a first is dropped.
  void type_unit(std::uint16_t unit) {
    char32_t cp = unit;
    if (unit >= 0xD800 && unit < 0xDC00) {
      pending_high = unit;
      return;
    }
    if (unit >= 0xDC00 && unit < 0xE000) {
      if (pending_high == 0) return;
      cp = 0x10000 + ((static_cast<char32_t>(pending_high) - 0xD800) << 10) + (unit - 0xDC00);
      pending_high = 0;
    }
    ModelNode* n = focused_node ? node(*focused_node) : nullptr;
    if (n == nullptr || n->readonly || !n->has_value) return;
    // Typing over a full selection replaces the old text; the flag is cleared so that the
    // following characters are appended.
    if (select_all) {
      n->value.clear();
      select_all = false;
    }
    n->value += utf8_of(cp);
  }

  // Logs an event first and then lets it act, so the trace shows the input ahead of its
  // consequences. A click acts when the button is released, and text when a character goes down;
  // the opposite halves only leave a line, apart from the key states.
  void apply(const InputEvent& e) {
    switch (e.kind) {
      case InputEvent::Kind::mouse_down:
        log({{"event", "mouse_down"}, {"x", cursor_x}, {"y", cursor_y}});
        break;
      case InputEvent::Kind::mouse_up:
        log({{"event", "mouse_up"}, {"x", cursor_x}, {"y", cursor_y}});
        physical_click();
        break;
      case InputEvent::Kind::key_down: {
        log({{"event", "key_down"}, {"code", e.key.code}, {"extended", e.key.extended}});
        // Recorded before the check for select-all, which needs the control key to have gone down
        // in an earlier event and not yet up.
        keys_down.insert(e.key.code);
        ModelNode* n = focused_node ? node(*focused_node) : nullptr;
        if (e.key.code == 'A' && keys_down.count(static_cast<std::uint16_t>(KeyCode::control))) {
          select_all = true;
        } else if ((e.key.code == static_cast<std::uint16_t>(KeyCode::del) ||
                    e.key.code == static_cast<std::uint16_t>(KeyCode::backspace)) &&
                   select_all && n != nullptr && !n->readonly) {
          n->value.clear();
          select_all = false;
        }
        break;
      }
      case InputEvent::Kind::key_up:
        log({{"event", "key_up"}, {"code", e.key.code}, {"extended", e.key.extended}});
        keys_down.erase(e.key.code);
        break;
      case InputEvent::Kind::char_down:
        log({{"event", "char_down"}, {"unit", e.unit}});
        type_unit(e.unit);
        break;
      case InputEvent::Kind::char_up:
        log({{"event", "char_up"}, {"unit", e.unit}});
        break;
    }
  }
};

// ---------------------------------------------------------------------------
// Elements

class ModelElement : public Element {
 public:
  ModelElement(ModelDesktop::Impl* m, ModelNode* n, bool with_children) : m_(m), id_(n->id) {
    props_ = read(n);
    // subtree asks for the children and gets the whole tree copied; find_all does not, so
    // children() of its results is empty even where the node has some.
    if (with_children) {
      for (auto& c : n->children) children_.push_back(std::make_shared<ModelElement>(m, c.get(), true));
    }
  }

  static ElementProps read(const ModelNode* n) {
    ElementProps p;
    // A property listed as unreadable stays unset, which differs from an empty or false value.
    // has_value is reported regardless, so a caller can see that there is a value it could not
    // read.
    auto ok = [&](const char* k) { return n->unreadable.count(k) == 0; };
    if (ok("role")) p.role = n->role;
    if (ok("name")) p.name = n->name;
    if (ok("automationId")) p.automation_id = n->automation_id;
    if (ok("className")) p.class_name = n->class_name;
    if (ok("offscreen")) p.offscreen = n->offscreen;
    if (ok("enabled")) p.enabled = n->enabled;
    if (ok("focused")) p.focused = n->focused;
    if (ok("rect")) p.bounds = n->rect;
    if (ok("password")) p.password = n->password;
    p.has_value = n->has_value;
    if (n->has_value && ok("value")) p.value = n->value;
    if (ok("toggle")) p.toggle = n->toggle;
    if (n->selectable && ok("selected")) p.selected = n->selected;
    if (ok("expand")) p.expand = n->expand;
    return p;
  }

  const ElementProps& props() const override { return props_; }
  const std::vector<ElementPtr>& children() const override { return children_; }

  Result<NameTree, Fault> name_tree() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    if (n->fails.count("name_tree")) return Fault::failed("the call failed (0x80004005)");
    NameTree t;
    t.name = n->name;
    // The replacement entries nest through their own "raw_children" key, and only their names are
    // used. Without them the names come from the live tree, not from the snapshot.
    if (!n->raw_children.is_null()) {
      std::function<NameTree(const Json&)> build = [&](const Json& j) {
        NameTree r;
        if (j.contains("name") && j["name"].is_string()) r.name = j["name"].get<std::string>();
        for (const auto& c : j.value("raw_children", Json::array())) r.children.push_back(build(c));
        return r;
      };
      for (const auto& c : n->raw_children) t.children.push_back(build(c));
    } else {
      std::function<NameTree(const ModelNode*)> build = [&](const ModelNode* x) {
        NameTree r;
        r.name = x->name;
        for (const auto& c : x->children) r.children.push_back(build(c.get()));
        return r;
      };
      for (const auto& c : n->children) t.children.push_back(build(c.get()));
    }
    return t;
  }

  Result<std::optional<std::string>, Fault> current_role() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    if (n->unreadable.count("role")) return Fault::failed("the property cannot be read");
    return n->role;
  }
  Result<bool, Fault> current_offscreen() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    if (n->unreadable.count("offscreen")) return Fault::failed("the property cannot be read");
    return n->offscreen;
  }
  Result<Box, Fault> current_bounds() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    if (n->fails.count("bounds")) return Fault::failed("the call failed (0x80004005)");
    return n->rect;
  }
  bool has_pattern(Pattern p) override {
    ModelNode* n = live();
    if (n == nullptr) return false;
    switch (p) {
      case Pattern::toggle: return n->toggle.has_value();
      case Pattern::invoke: return n->invoke;
      case Pattern::select: return n->selectable;
      case Pattern::expand_collapse: return n->expand.has_value();
      case Pattern::value: return n->has_value;
      case Pattern::scroll_into_view: return n->scroll;
    }
    return false;
  }
  Result<ToggleState, Fault> toggle_state() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    if (!n->toggle || (n->toggled && n->toggle_unreadable_after)) return Fault::failed("the state cannot be read");
    return *n->toggle;
  }
  Result<void, Fault> toggle() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    // Logged ahead of the failure check, here and in the other actions, so the trace also holds
    // attempts that failed.
    m_->log({{"event", "toggle"}, {"element", n->automation_id}});
    if (n->fails.count("toggle")) return Fault::failed("the call failed (0x80004005)");
    n->toggled = true;
    if (!n->ignores_toggle && n->toggle) {
      n->toggle = *n->toggle == ToggleState::on ? ToggleState::off : ToggleState::on;
    }
    return {};
  }
  Result<void, Fault> invoke() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    m_->log({{"event", "invoke"}, {"element", n->automation_id.empty() ? n->name : n->automation_id}});
    if (n->fails.count("invoke")) return Fault::failed("the call failed (0x80004005)");
    // The effects may remove this very node, so n must not be used after this call.
    m_->run_effects(n);
    return {};
  }
  Result<void, Fault> select() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    m_->log({{"event", "select"}, {"element", n->automation_id}});
    if (n->fails.count("select")) return Fault::failed("the call failed (0x80004005)");
    n->selected = true;
    return {};
  }
  Result<ExpandState, Fault> expand_state() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    if (!n->expand) return Fault::failed("the state cannot be read");
    return *n->expand;
  }
  Result<void, Fault> expand() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    m_->log({{"event", "expand"}, {"element", n->automation_id}});
    if (n->fails.count("expand")) return Fault::failed("the call failed (0x80004005)");
    n->expand = ExpandState::expanded;
    return {};
  }
  Result<void, Fault> collapse() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    m_->log({{"event", "collapse"}, {"element", n->automation_id}});
    // Shares the "expand" entry with expand(): a fixture that lists it makes both directions fail.
    if (n->fails.count("expand")) return Fault::failed("the call failed (0x80004005)");
    n->expand = ExpandState::collapsed;
    return {};
  }
  Result<bool, Fault> read_only() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    if (n->unreadable.count("readonly")) return Fault::failed("the property cannot be read");
    return n->readonly;
  }
  Result<void, Fault> set_value(std::string_view text) override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    m_->log({{"event", "set_value"}, {"element", n->automation_id}});
    if (n->fails.count("set_value") || n->readonly) return Fault::failed("the call failed (0x80004005)");
    n->value = std::string(text);
    return {};
  }
  Result<bool, Fault> keyboard_focusable() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    return n->focusable;
  }
  Result<void, Fault> set_focus() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    m_->log({{"event", "set_focus"}, {"element", n->automation_id}});
    if (n->fails.count("set_focus")) return Fault::failed("the call failed (0x80004005)");
    m_->focus(n);
    return {};
  }
  Result<void, Fault> scroll_into_view() override {
    ModelNode* n = live();
    if (n == nullptr) return gone();
    m_->log({{"event", "scroll_into_view"}, {"element", n->automation_id}});
    if (!n->scroll) return Fault::failed("not supported");
    // Clearing the flag lets a later physical click reach the element, since the hit search passes
    // over offscreen nodes.
    n->offscreen = false;
    return {};
  }

 private:
  ModelNode* live() { return m_->node(id_); }
  static Fault gone() { return Fault::gone("the element is not available (0x80040201)"); }

  ModelDesktop::Impl* m_;
  int id_;
  ElementProps props_;
  std::vector<ElementPtr> children_;
};

// ---------------------------------------------------------------------------
// Desktop

ModelDesktop::ModelDesktop() : impl_(std::make_unique<Impl>()) { impl_->clock = &clock_; }
ModelDesktop::~ModelDesktop() = default;

boost::system::result<std::unique_ptr<ModelDesktop>, std::string> ModelDesktop::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string("cannot read the desktop fixture ") + path;
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next line
  // turns into an error text.
  Json j = Json::parse(in, nullptr, false);
  if (j.is_discarded()) return std::string("the desktop fixture ") + path + " is not JSON";
  return from_json(j);
}

// Reads the fixture into a new desktop; an exception on the way becomes an error text and the
// half-built desktop is dropped. The session is read before the processes, which take it as their
// default. The "apps" entries are not looked at here but when something is launched.
boost::system::result<std::unique_ptr<ModelDesktop>, std::string> ModelDesktop::from_json(const Json& f) {
  std::unique_ptr<ModelDesktop> d(new ModelDesktop());
  Impl& m = *d->impl_;
  try {
    m.fixture = f;
    m.session = opt<std::uint32_t>(f, "session", 1);
    m.screen_locked = opt<bool>(f, "screen_locked", false);
    if (f.contains("screen")) m.screen = box_of(f["screen"]);
    if (f.contains("env")) {
      std::map<std::string, std::string> env;
      for (auto& [k, v] : f["env"].items()) env[k] = v.get<std::string>();
      m.env = std::move(env);
    }
    m.trace_file = opt<std::string>(f, "trace", "");
    m.foreground_locked = opt<bool>(f, "foreground_locked", false);
    if (f.contains("block_input_after")) m.block_after = f["block_input_after"].get<long>();
    for (const auto& s : f.value("shortcuts", Json::array())) {
      ShortcutEntry e{opt<std::string>(s, "name", ""), opt<std::string>(s, "target", ""),
                      opt<std::string>(s, "arguments", ""), opt<std::string>(s, "working_dir", ""),
                      opt<bool>(s, "listed", true), std::nullopt};
      if (s.contains("argument_list")) e.argument_list = s["argument_list"].get<std::vector<std::string>>();
      m.shortcuts.push_back(std::move(e));
    }
    m.own_pid = opt<std::uint32_t>(f, "own_pid", m.own_pid);
    // Processes present from the start must name their pid: at() throws without one, and so the
    // load fails. Later ones may take a number from next_pid.
    for (const auto& p : f.value("processes", Json::array())) {
      (void)p.at("pid");
      m.add_process(p, 0);
    }
    std::vector<std::uint32_t> choices;
    for (const auto& c : f.value("tray_choices", Json::array())) choices.push_back(c.get<std::uint32_t>());
    d->tray_ = std::make_shared<ModelTray>(std::move(choices));
    if (f.contains("no_tray")) d->tray_->fail_create(f["no_tray"].get<std::string>());
  } catch (const std::exception& e) {
    return std::string("the desktop fixture is not valid: ") + e.what();
  }
  return d;
}

std::uint32_t ModelDesktop::session_id() { return impl_->session; }
bool ModelDesktop::screen_locked() { return impl_->screen_locked; }
Box ModelDesktop::virtual_screen() { return impl_->screen; }

std::optional<std::string> ModelDesktop::env(std::string_view name) {
  // A fixture environment replaces the real one completely: a name it lacks is reported as unset
  // and never looked up in the process.
  if (impl_->env) {
    auto it = impl_->env->find(std::string(name));
    if (it == impl_->env->end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> ModelDesktop::environment() {
  std::vector<std::string> out;
  if (impl_->env) {
    for (const auto& [k, v] : *impl_->env) out.push_back(k + "=" + v);
    return out;
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<WindowId> ModelDesktop::windows() {
  std::vector<WindowId> out;
  for (WindowId id : impl_->z) {
    ModelWindow* w = impl_->window(id);
    // Hidden windows are listed here and popups are not; stacking() does the opposite on both
    // counts. Both give the topmost window first and leave out those that have not appeared yet.
    if (w != nullptr && !w->popup && impl_->now() >= w->appear_at) out.push_back(id);
  }
  return out;
}

std::vector<WindowId> ModelDesktop::stacking() {
  std::vector<WindowId> out;
  for (WindowId id : impl_->z) {
    ModelWindow* w = impl_->window(id);
    if (w != nullptr && impl_->visible(*w)) out.push_back(id);
  }
  return out;
}

std::optional<WindowId> ModelDesktop::keyboard_focus() {
  // A focus set apart from the foreground counts only while its window is open; after that the
  // foreground window has the keyboard again.
  if (impl_->key_focus && impl_->window(*impl_->key_focus) != nullptr) return impl_->key_focus;
  return foreground();
}

std::optional<WindowFacts> ModelDesktop::window_facts(WindowId id) {
  ModelWindow* w = impl_->window(id);
  if (w == nullptr || !impl_->visible(*w)) return std::nullopt;
  WindowFacts f;
  f.title = w->title;
  f.class_name = w->class_name;
  auto p = impl_->processes.find(w->pid);
  // The path stays unset both when it is marked unreadable and when the process has ended.
  if (p != impl_->processes.end() && !p->second.path_unreadable) f.process_path = p->second.path;
  f.app_id = w->app_id;
  f.id = w->id;
  f.rect = w->rect;
  f.process_id = w->pid;
  f.minimized = w->minimized;
  f.menu = w->menu;
  return f;
}

std::optional<WindowId> ModelDesktop::foreground() {
  // set_foreground stores any id unchecked, so one without an open window is dropped here, when it
  // is asked for.
  if (impl_->foreground && impl_->window(*impl_->foreground) == nullptr) impl_->foreground.reset();
  return impl_->foreground;
}

void ModelDesktop::restore(WindowId id) {
  if (ModelWindow* w = impl_->window(id)) {
    w->minimized = false;
    impl_->log({{"event", "restore"}, {"window", w->title}});
  }
}

void ModelDesktop::activate(WindowId id) {
  ModelWindow* w = impl_->window(id);
  if (w == nullptr) return;
  impl_->log({{"event", "activate"}, {"window", w->title}, {"refused", impl_->foreground_locked}});
  // A refused activation returns nothing to the caller; it has to ask for the foreground to find
  // out. Only the trace tells of the refusal.
  if (impl_->foreground_locked) return;
  impl_->foreground = id;
  impl_->key_focus.reset();
  auto& z = impl_->z;
  z.erase(std::remove(z.begin(), z.end(), id), z.end());
  z.insert(z.begin(), id);
}

void ModelDesktop::post_close(WindowId id) {
  ModelWindow* w = impl_->window(id);
  if (w == nullptr) return;
  impl_->log({{"event", "post_close"}, {"window", w->title}});
  if (w->ignores_close) return;
  const std::uint32_t pid = w->pid;
  impl_->close_window(id);
  // The process ends with its last open window. Closed windows are still in the map, so `closed`
  // has to be checked; a hidden window counts as open and keeps the process alive.
  for (const auto& [wid, other] : impl_->windows) {
    if (other->pid == pid && !other->closed) return;
  }
  impl_->end_process(pid);
}

std::vector<ProcessFacts> ModelDesktop::processes() {
  std::vector<ProcessFacts> out;
  for (const auto& [pid, p] : impl_->processes) {
    ProcessFacts f;
    f.pid = pid;
    f.parent = p.parent;
    f.session = p.session;
    if (!p.path_unreadable) f.image_path = p.path;
    out.push_back(f);
  }
  return out;
}

std::uint32_t ModelDesktop::own_pid() { return impl_->own_pid; }

std::uint32_t ModelDesktop::start_process(const Json& spec) {
  impl_->log({{"event", "person_starts"}, {"path", opt<std::string>(spec, "path", "")}});
  return impl_->add_process(spec, 0);
}

void ModelDesktop::terminate(std::uint32_t pid) {
  if (impl_->processes.count(pid) == 0) return;
  impl_->log({{"event", "terminate"}, {"pid", pid}});
  impl_->end_process(pid);
}

Result<std::uint32_t, Fault> ModelDesktop::launch(const Launch& l) {
  Json names = Json::array();
  // Only the names go into the trace, not the values: "NAME=value" is logged as "NAME".
  for (const auto& e : l.environment) names.push_back(e.substr(0, e.find('=')));
  impl_->log({{"event", "launch"},
              {"path", l.path},
              {"args", l.args},
              {"working_dir", l.working_dir ? Json(*l.working_dir) : Json()},
              {"env", names}});
  // The entry is copied because value() returns a temporary array that ends with the loop. The
  // search runs on after a hit, so the last entry for a path wins, whereas activate_packaged takes
  // the first for an app id.
  std::optional<Json> spec_copy;
  for (const auto& a : impl_->fixture.value("apps", Json::array())) {
    if (a.contains("path") && iequal(a["path"].get<std::string>(), l.path)) spec_copy = a;
  }
  const Json* spec = spec_copy ? &*spec_copy : nullptr;
  if (spec != nullptr && spec->contains("launch_fails")) return Fault::failed((*spec)["launch_fails"].get<std::string>());
  // A path with an "apps" entry starts without being listed under "files"; any other path must
  // pass is_executable_file and then gives a process without windows.
  if (spec == nullptr && !is_executable_file(l.path)) return Fault::failed("The system cannot find the file specified.");
  const std::uint32_t pid =
      spec != nullptr && spec->contains("pid") ? (*spec)["pid"].get<std::uint32_t>() : impl_->next_pid++;
  return impl_->start_app_process(spec != nullptr ? *spec : Json::object(), pid, l.path);
}

Result<std::uint32_t, Fault> ModelDesktop::activate_packaged(std::string_view app_id) {
  impl_->log({{"event", "activate_packaged"}, {"app_id", app_id}});
  for (const auto& a : impl_->fixture.value("apps", Json::array())) {
    if (!a.contains("app_id") || !iequal(a["app_id"].get<std::string>(), app_id)) continue;
    if (a.contains("launch_fails")) return Fault::failed(a["launch_fails"].get<std::string>());
    const std::uint32_t pid = a.contains("pid") ? a["pid"].get<std::uint32_t>() : impl_->next_pid++;
    // A changed copy with parent 0, so the process does not lead back to the worker. If it is a
    // launcher that exits, its children therefore go to process 1.
    Json spec = a;
    spec.erase("app_id");
    // An activated app is started by the system, not by the worker.
    spec["parent"] = 0;
    return impl_->start_app_process(spec, pid, opt<std::string>(a, "path", ""));
  }
  return Fault::failed("The app could not be activated. (0x80270254)");
}

Result<std::vector<ElementPtr>, Fault> ModelDesktop::find_all(WindowId id, const Condition& c) {
  ModelWindow* w = impl_->window(id);
  if (w == nullptr) return Fault::gone("the window is not available (0x80040201)");
  if (w->no_element) return Fault::failed("no element for the window (0x80004005)");
  std::vector<ElementPtr> out;
  std::function<void(ModelNode*)> walk = [&](ModelNode* n) {
    // A condition that is unset matches everything, and those that are set must all hold. The live
    // node is compared, so a property marked unreadable can still be matched. The root takes part
    // too.
    const bool match = (!c.role || (n->role && *n->role == *c.role)) &&
                       (!c.automation_id || n->automation_id == *c.automation_id) &&
                       (!c.class_name || n->class_name == *c.class_name);
    if (match) out.push_back(std::make_shared<ModelElement>(impl_.get(), n, false));
    for (auto& ch : n->children) walk(ch.get());
  };
  walk(w->root.get());
  return out;
}

Result<ElementPtr, Fault> ModelDesktop::subtree(WindowId id) {
  ModelWindow* w = impl_->window(id);
  if (w == nullptr) return Fault::gone("the window is not available (0x80040201)");
  if (w->no_element) return Fault::failed("no element for the window (0x80004005)");
  return ElementPtr(std::make_shared<ModelElement>(impl_.get(), w->root.get(), true));
}

Result<std::size_t, Fault> ModelDesktop::descendant_count(WindowId id) {
  ModelWindow* w = impl_->window(id);
  if (w == nullptr || w->no_element) return Fault::failed("no element for the window (0x80004005)");
  // The root itself is not counted: a root with two children, one of which has a child, gives 3.
  std::function<std::size_t(const ModelNode*)> count = [&](const ModelNode* n) {
    std::size_t k = 0;
    for (const auto& c : n->children) k += 1 + count(c.get());
    return k;
  };
  return count(w->root.get());
}

bool ModelDesktop::captures_window_content() { return opt<bool>(impl_->fixture, "captures_window_content", true); }

Result<Pixels, Fault> ModelDesktop::capture(WindowId id, Box area) {
  ModelWindow* target = impl_->window(id);
  if (target == nullptr) return Fault::gone("the window is not available (0x80040201)");
  if (impl_->fixture.contains("capture_fails")) return Fault::failed(impl_->fixture["capture_fails"].get<std::string>());
  impl_->log({{"event", "capture"}, {"window", target->title}, {"area", {area.x, area.y, area.width, area.height}}});
  Pixels p;
  // Negative sizes become zero and give an empty image. The size is widened before the
  // multiplication below so that a large area does not overflow 32 bits.
  p.width = static_cast<std::uint32_t>(std::max(0, area.width));
  p.height = static_cast<std::uint32_t>(std::max(0, area.height));
  p.bgra.resize(static_cast<std::size_t>(p.width) * p.height * 4);
  const bool own = captures_window_content();
  for (std::uint32_t r = 0; r < p.height; ++r) {
    for (std::uint32_t c = 0; c < p.width; ++c) {
      const std::int32_t sx = area.x + static_cast<std::int32_t>(c);
      const std::int32_t sy = area.y + static_cast<std::int32_t>(r);
      // When window content can be captured, each pixel shows the target, even where another
      // window covers it. Otherwise the topmost visible window at that screen point is shown, and
      // black where there is none.
      ModelWindow* w = target;
      if (!own) {
        w = nullptr;
        for (WindowId z : impl_->z) {
          ModelWindow* cand = impl_->window(z);
          if (cand != nullptr && impl_->visible(*cand) && contains(cand->rect, sx, sy)) {
            w = cand;
            break;
          }
        }
      }
      std::uint8_t* px = &p.bgra[(static_cast<std::size_t>(r) * p.width + c) * 4];
      if (w == nullptr) {
        px[0] = px[1] = px[2] = 0;
      } else {
        px[0] = w->colour[0];
        // The pattern writes the screen position into the pixel, which lets a test see which spot
        // it came from: x 300 and y 10 give the bytes 44 and 10. It repeats every 256 pixels.
        px[1] = w->pattern ? static_cast<std::uint8_t>(sx & 0xFF) : w->colour[1];
        px[2] = w->pattern ? static_cast<std::uint8_t>(sy & 0xFF) : w->colour[2];
      }
      px[3] = 0;  // the worker sets alpha itself
    }
  }
  return p;
}

Result<std::uint32_t, Fault> ModelDesktop::ocr_max_dimension() {
  if (!opt<bool>(impl_->fixture, "ocr", true)) return Fault::failed("no language is installed");
  return opt<std::uint32_t>(impl_->fixture, "ocr_max_dimension", 10000);
}

// Does not look at the pixels. The words come from the fixture's visible windows, and those lying
// wholly inside `source` are returned in image coordinates. A word cut by the edge is left out,
// and a window behind another still gives its words.
Result<std::vector<OcrLine>, Fault> ModelDesktop::recognize(const Pixels& image, Box source,
                                                          const std::optional<Box>& element) {
  if (!opt<bool>(impl_->fixture, "ocr", true)) return Fault::failed("no language is installed");
  Json event = {{"event", "ocr"}, {"width", image.width}, {"height", image.height}};
  if (element) event["element"] = Json::array({element->x, element->y, element->width, element->height});
  impl_->log(std::move(event));
  std::vector<OcrLine> lines;
  if (source.width <= 0 || source.height <= 0 || image.width == 0) return lines;
  const double scale_x = static_cast<double>(image.width) / source.width;
  const double scale_y = static_cast<double>(image.height) / source.height;
  // How many source pixels one image pixel stands for: 2000 shown in 1000 gives 2. A word with
  // min_divisor 2 is read only from an image shrunk at least that much; the small tolerance
  // absorbs rounding in the division.
  const double divisor = static_cast<double>(source.width) / image.width;
  for (WindowId id : impl_->z) {
    ModelWindow* w = impl_->window(id);
    if (w == nullptr || !impl_->visible(*w)) continue;
    std::map<int, OcrLine> by_line;
    for (const auto& word : w->words) {
      const Box b = box_of(word.at("rect"));
      if (b.x < source.x || b.y < source.y || b.x + b.width > source.x + source.width ||
          b.y + b.height > source.y + source.height) {
        continue;
      }
      if (opt<double>(word, "min_divisor", 1.0) > divisor + 1e-9) continue;
      OcrWord o;
      o.text = word.at("text").get<std::string>();
      // Moves the word to the origin of `source` and then scales it: x 300 in a source starting at
      // 100, at scale 0.5, lands at 100.
      o.x = static_cast<float>((b.x - source.x) * scale_x);
      o.y = static_cast<float>((b.y - source.y) * scale_y);
      o.width = static_cast<float>(b.width * scale_x);
      o.height = static_cast<float>(b.height * scale_y);
      OcrLine& line = by_line[opt<int>(word, "line", 0)];
      if (!line.text.empty()) line.text += ' ';
      line.text += o.text;
      line.words.push_back(o);
    }
    for (auto& [k, l] : by_line) lines.push_back(std::move(l));
  }
  return lines;
}

Result<void, Fault> ModelDesktop::move_cursor(std::int32_t x, std::int32_t y) {
  // On failure the cursor stays where it was, so a click sent anyway would act at the old place.
  if (opt<bool>(impl_->fixture, "cursor_fails", false)) return Fault::failed("Access is denied.");
  impl_->cursor_x = x;
  impl_->cursor_y = y;
  impl_->log({{"event", "move"}, {"x", x}, {"y", y}});
  return {};
}

std::size_t ModelDesktop::send(const std::vector<InputEvent>& events) {
  std::size_t allowed = events.size();
  if (impl_->block_after) {
    // With block_after 10, 8 events sent and 5 given, there is room for 2: two are applied, 2 is
    // returned, and the limit is gone for later calls. A batch that just fits does not trigger it;
    // the next one does, with none applied.
    const long room = std::max(0L, *impl_->block_after - impl_->sent);
    if (static_cast<long>(events.size()) > room) {
      allowed = static_cast<std::size_t>(room);
      impl_->block_after.reset();  // one interruption
    }
  }
  for (std::size_t i = 0; i < allowed; ++i) impl_->apply(events[i]);
  impl_->sent += static_cast<long>(allowed);
  if (impl_->holds == 0) impl_->unheld_inputs += static_cast<long>(allowed);
  if (allowed < events.size()) impl_->log({{"event", "blocked"}, {"sent", allowed}, {"given", events.size()}});
  return allowed;
}

std::string ModelDesktop::last_input_error() { return "Access is denied."; }
void ModelDesktop::hold_display() { ++impl_->holds; }
void ModelDesktop::release_display() {
  // Holds are counted, so each needs its own release; a release too many is ignored and cannot
  // push the count below zero.
  if (impl_->holds > 0) --impl_->holds;
}
std::uint32_t ModelDesktop::double_click_ms() { return opt<std::uint32_t>(impl_->fixture, "double_click_ms", 500); }

// A fixed layout. Characters on the same key share a code and differ in the flag: 'a' and 'A' both
// give 0x41, and '+' and '=' both 0xBB. A character outside the table gives nothing, so the caller
// needs another way to type it.
std::optional<LayoutKey> ModelDesktop::key_for_char(char32_t c) {
  if (c >= 'a' && c <= 'z') return LayoutKey{static_cast<std::uint16_t>(c - 'a' + 'A'), false};
  if (c >= 'A' && c <= 'Z') return LayoutKey{static_cast<std::uint16_t>(c), true};
  if (c >= '0' && c <= '9') return LayoutKey{static_cast<std::uint16_t>(c), false};
  static const std::map<char32_t, LayoutKey> table = {
      {' ', {0x20, false}}, {'+', {0xBB, true}}, {'=', {0xBB, false}}, {'-', {0xBD, false}}, {'_', {0xBD, true}},
      {',', {0xBC, false}}, {'.', {0xBE, false}}, {'/', {0xBF, false}}, {'?', {0xBF, true}},  {'!', {0x31, true}},
  };
  auto it = table.find(c);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::vector<ShortcutEntry> ModelDesktop::shortcuts() {
  // Counts how often the list is read, also when it is empty.
  ++source_reads_;
  return impl_->shortcuts;
}

std::vector<RegisteredApp> ModelDesktop::registered_apps() {
  std::vector<RegisteredApp> out;
  for (const auto& r : impl_->fixture.value("registered", Json::array())) {
    out.push_back(RegisteredApp{opt<std::string>(r, "key", ""), opt<std::string>(r, "value", ""),
                                opt<std::string>(r, "description", "")});
  }
  return out;
}

std::vector<PackagedApp> ModelDesktop::packaged_apps() {
  std::vector<PackagedApp> out;
  for (const auto& r : impl_->fixture.value("packaged", Json::array())) {
    out.push_back(PackagedApp{opt<std::string>(r, "display_name", ""), opt<std::string>(r, "parsing_name", "")});
  }
  return out;
}

// Replaces %NAME% without regard to case. For an unknown name only the text up to the second
// percent sign is copied, and that sign may open the next name: with HOME=/h, "50% of %HOME%"
// becomes "50% of /h". An inserted value is not expanded again.
std::string ModelDesktop::expand_env(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t a = text.find('%', i);
    if (a == std::string_view::npos) break;
    const std::size_t b = text.find('%', a + 1);
    if (b == std::string_view::npos) break;
    const std::string name(text.substr(a + 1, b - a - 1));
    std::optional<std::string> value;
    for (const auto& e : environment()) {
      const auto eq = e.find('=');
      if (eq != std::string::npos && iequal(e.substr(0, eq), name)) value = e.substr(eq + 1);
    }
    out.append(text.substr(i, a - i));
    if (value && !name.empty()) {
      out += *value;
      i = b + 1;
    } else {
      out.append(text.substr(a, b - a));
      i = b;
    }
  }
  out.append(text.substr(i));
  return out;
}

// Accepts absolute paths only. Paths with a drive or a leading double backslash must end in .exe,
// and the dot has to follow the last separator, so C:\a.exe\tool is refused; paths starting with
// "/" need no extension. The file must then be listed in the fixture, compared without case.
bool ModelDesktop::is_executable_file(std::string_view path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  const bool unc = path.starts_with("\\\\");
  const bool posix = path.starts_with("/");
  if (!drive && !unc && !posix) return false;
  if (drive || unc) {
    const auto dot = path.rfind('.');
    const auto sep = path.find_last_of("\\/");
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
    if (!iequal(path.substr(dot + 1), "exe")) return false;
  }
  for (const auto& f : impl_->fixture.value("files", Json::array())) {
    if (iequal(f.get<std::string>(), path)) return true;
  }
  return false;
}

bool ModelDesktop::is_directory(std::string_view path) {
  for (const auto& f : impl_->fixture.value("dirs", Json::array())) {
    if (iequal(f.get<std::string>(), path)) return true;
  }
  return false;
}

std::vector<std::string> ModelDesktop::trace() { return impl_->trace; }

std::optional<WindowId> ModelDesktop::window_by_title(std::string_view title) {
  for (WindowId id : impl_->z) {
    ModelWindow* w = impl_->window(id);
    if (w != nullptr && impl_->visible(*w) && w->title == title) return id;
  }
  return std::nullopt;
}

// Reads the present state, unlike an element's props(), and keeps unreadable properties unset.
// Windows are searched in the order of their ids, including hidden ones and those that have not
// appeared yet.
std::optional<ElementProps> ModelDesktop::element_props(std::string_view aid) {
  for (auto& [id, w] : impl_->windows) {
    if (w->closed) continue;
    if (ModelNode* n = impl_->find_by_automation_id(w->root.get(), aid)) return ModelElement::read(n);
  }
  return std::nullopt;
}

bool ModelDesktop::element_exists(std::string_view aid) { return element_props(aid).has_value(); }
std::set<std::uint16_t> ModelDesktop::keys_down() { return impl_->keys_down; }
bool ModelDesktop::process_running(std::uint32_t pid) { return impl_->processes.count(pid) != 0; }
void ModelDesktop::set_foreground(std::optional<WindowId> w) { impl_->foreground = w; }
void ModelDesktop::set_keyboard_focus(std::optional<WindowId> w) { impl_->key_focus = w; }
long ModelDesktop::inputs_outside_hold() const { return impl_->unheld_inputs; }
bool ModelDesktop::display_held() const { return impl_->holds > 0; }
void ModelDesktop::set_screen_locked(bool locked) { impl_->screen_locked = locked; }
void ModelDesktop::add_shortcut(ShortcutEntry s) { impl_->shortcuts.push_back(std::move(s)); }

}  // namespace qn::testing
