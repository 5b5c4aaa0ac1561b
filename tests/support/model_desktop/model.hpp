#pragma once
// The model desktop: a scripted desktop described by a JSON fixture, for the
// tests of the desktop worker (in process, or as the desktop of the program
// quarnel-agent-model-desktop: see main.cpp). Apps launch (their windows appear after a
// set time on the model's own clock), windows have rectangles, owners,
// pixels and recognisable words, element trees change when they are acted on
// (a toggle flips, a box takes text, an element goes away), every input
// event and every launch is traced, and failures can be injected. Processes
// have parents: a started app is the worker's child, what it starts is its
// own, and an orphan of the worker's descendants goes to the worker.
//
// Fixture (every key optional):
//   session, screen_locked, screen [x,y,w,h], env {NAME: value}
//   (absent: the process environment), trace (file for the trace lines),
//   double_click_ms, ocr (false: no recognizer), ocr_max_dimension,
//   captures_window_content (default true), foreground_locked,
//   block_input_after (events that go through before one call is cut short),
//   shortcuts [{name,target,arguments,working_dir,listed,argument_list}],
//   registered [{key,value,description}], packaged [{display_name,parsing_name}],
//   files [...], dirs [...],
//   own_pid (the worker's process, 10),
//   apps [{path | app_id, launch_fails, pid, windows [window],
//          children [{pid, path, windows, children}], launcher_exits}],
//   processes [{pid, parent, session, path, windows [window]}],
//   tray_choices [item ids chosen once the icon is up], no_tray (why the icon
//   cannot be put up).
// Window: title, class, rect [x,y,w,h], minimized, hidden, app_id,
//   appear_ms, ignores_close, no_element, foreground, colour [b,g,r],
//   pattern (pixels vary with position), words [{text, rect, line, min_divisor}],
//   tree (element), popup (it places itself, as a tooltip or a notification
//   does: shown on the screen and in its stacking order, not among the windows),
//   menu (a pop-up menu).
// Element: role, name, automationId, className, rect, offscreen, enabled,
//   focused, password, value, readonly, focusable, toggle, ignores_toggle,
//   toggle_unreadable_after, selected, selectable, expand, invoke,
//   scroll_into_view, unreadable [property names], on_invoke [effects],
//   raw_children [{name, raw_children}], children [element].
// Effects: {"remove": automationId | "self"}, {"open_window": window},
//   {"close_window": true}.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_backend/parts.hpp"

namespace qn::testing {

namespace backend = qn::desktop_backend;
using backend::Box;
using backend::Condition;
using backend::Element;
using backend::ElementProps;
using backend::ElementPtr;
using backend::ExpandState;
using backend::Fault;
using backend::InputEvent;
using backend::KeyCode;
using backend::Launch;
using backend::LayoutKey;
using backend::MenuItem;
using backend::NameTree;
using backend::OcrLine;
using backend::OcrWord;
using backend::PackagedApp;
using backend::Pattern;
using backend::Pixels;
using backend::ProcessFacts;
using backend::RegisteredApp;
using backend::ShortcutEntry;
using backend::ToggleState;
using backend::TrayEvent;
using backend::WindowFacts;
using backend::WindowId;

class ModelDesktop;

// The model's clock: sleeping advances it at once.
class ModelClock : public Clock {
 public:
  WallTime wall() const override;
  MonoTime now() const override;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) override;
  boost::asio::awaitable<void> sleep_until(MonoTime t) override;
  void sleep(std::chrono::nanoseconds d) override;
  std::chrono::milliseconds elapsed() const;

 private:
  mutable std::mutex mu_;
  std::chrono::nanoseconds t_{0};
};

class ModelTray : public backend::TrayHost {
 public:
  // `choices`: the menu items the person chooses, in order, once the icon is
  // up.
  explicit ModelTray(std::vector<std::uint32_t> choices = {}) : choices_(std::move(choices)) {}
  Result<void, std::string> create(std::string_view tooltip, const std::vector<MenuItem>& menu) override;
  void update(std::string_view tooltip, const std::vector<MenuItem>& menu) override;
  std::optional<TrayEvent> next_event() override;
  void post(TrayEvent e) override;
  void destroy() override;

  // For tests: what the tray showed, each tooltip with the menu of the moment.
  struct Seen {
    bool icon = false;
    bool destroyed = false;
    std::thread::id destroyed_on;
    std::thread::id created_on;
    std::vector<std::string> tooltips;
    std::vector<std::vector<MenuItem>> menus;
  };
  Seen seen();
  // Waits until `pred` holds for what the tray showed (or 10 s pass).
  bool wait_for(const std::function<bool(const Seen&)>& pred);
  // The icon cannot be put up, for this reason.
  void fail_create(std::string why) { fail_create_ = std::move(why); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TrayEvent> queue_;
  std::vector<std::uint32_t> choices_;
  Seen seen_;
  std::optional<std::string> fail_create_;
};

struct ModelNode;
struct ModelWindow;

// Every part of a desktop in one object.
class ModelDesktop : public backend::Backend,
                     public backend::Session,
                     public backend::Windows,
                     public backend::Processes,
                     public backend::Accessibility,
                     public backend::Capture,
                     public backend::Recognition,
                     public backend::Input,
                     public backend::AppSources,
                     public backend::NotificationArea {
 public:
  // Builds the model from a fixture; the error names what is wrong.
  static boost::system::result<std::unique_ptr<ModelDesktop>, std::string> from_json(const nlohmann::json& fixture);
  static boost::system::result<std::unique_ptr<ModelDesktop>, std::string> from_file(const std::string& path);
  ~ModelDesktop() override;

  backend::Desktop desktop() override {
    return backend::Desktop{clock_, *this, *this, *this, *this, *this, *this, *this, *this, *this};
  }

  std::uint32_t session_id() override;
  bool screen_locked() override;
  Box virtual_screen() override;
  std::optional<std::string> env(std::string_view name) override;
  std::vector<std::string> environment() override;

  std::vector<WindowId> windows() override;
  std::vector<WindowId> stacking() override;
  std::optional<WindowFacts> window_facts(WindowId w) override;
  std::optional<WindowId> foreground() override;
  std::optional<WindowId> keyboard_focus() override;
  void restore(WindowId w) override;
  void activate(WindowId w) override;
  void post_close(WindowId w) override;

  std::vector<ProcessFacts> processes() override;
  std::uint32_t own_pid() override;
  void terminate(std::uint32_t pid) override;
  Result<std::uint32_t, Fault> launch(const Launch& l) override;
  Result<std::uint32_t, Fault> activate_packaged(std::string_view app_id) override;

  Result<std::vector<ElementPtr>, Fault> find_all(WindowId w, const Condition& c) override;
  Result<ElementPtr, Fault> subtree(WindowId w) override;
  Result<std::size_t, Fault> descendant_count(WindowId w) override;

  bool captures_window_content() override;
  Result<Pixels, Fault> capture(WindowId w, Box area) override;
  Result<std::uint32_t, Fault> ocr_max_dimension() override;
  Result<std::vector<OcrLine>, Fault> recognize(const Pixels& image, Box source,
                                                const std::optional<Box>& element) override;

  Result<void, Fault> move_cursor(std::int32_t x, std::int32_t y) override;
  std::size_t send(const std::vector<InputEvent>& events) override;
  std::string last_input_error() override;
  std::uint32_t double_click_ms() override;
  std::optional<LayoutKey> key_for_char(char32_t c) override;
  void hold_display() override;
  void release_display() override;

  std::vector<ShortcutEntry> shortcuts() override;
  std::vector<RegisteredApp> registered_apps() override;
  std::vector<PackagedApp> packaged_apps() override;
  std::string expand_env(std::string_view text) override;
  bool is_executable_file(std::string_view path) override;
  bool is_directory(std::string_view path) override;

  std::shared_ptr<backend::TrayHost> tray_host() override { return tray_; }

  // ---- for tests ----
  ModelClock& model_clock() { return clock_; }
  // Every traced event, one JSON text each.
  std::vector<std::string> trace();
  // The window of a title (first in z-order), if visible.
  std::optional<WindowId> window_by_title(std::string_view title);
  // The properties of the element with this automation id (searched in every window).
  std::optional<ElementProps> element_props(std::string_view automation_id);
  bool element_exists(std::string_view automation_id);
  std::set<std::uint16_t> keys_down();
  bool process_running(std::uint32_t pid);
  // A process the person starts (a fixture's process entry); its id.
  std::uint32_t start_process(const nlohmann::json& spec);
  void set_foreground(std::optional<WindowId> w);
  // Another program takes the keyboard focus without being activated (the
  // foreground stays); the next activation gives it back.
  void set_keyboard_focus(std::optional<WindowId> w);
  // Input events that went through while the display was not held.
  long inputs_outside_hold() const;
  bool display_held() const;
  void set_screen_locked(bool locked);
  void add_shortcut(ShortcutEntry s);
  int source_reads() const { return source_reads_; }
  // Nodes (internal).
  struct Impl;

 private:
  ModelDesktop();
  std::unique_ptr<Impl> impl_;
  ModelClock clock_;
  std::shared_ptr<ModelTray> tray_;
  int source_reads_ = 0;
  friend class ModelElement;
};

}  // namespace qn::testing
