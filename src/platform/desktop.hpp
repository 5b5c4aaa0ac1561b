#pragma once
// The desktop of one interactive session, as the desktop worker sees it:
// top-level windows and the processes behind them, the accessibility tree of
// a window with the actions its elements offer, the foreground and keyboard
// focus, pixels of a window, text recognition, synthetic keyboard and mouse
// input, the sources of startable apps, and a notification-area icon.
//
// Everything the worker decides (which window, which element, which way to
// click, how a key chord reads) is the worker's own code; this interface only
// reads and acts. A backend answers facts in screen pixels of the virtual
// screen (physical pixels) and texts in UTF-8 (invalid input replaced by
// U+FFFD). Calls come from the worker's request thread, except the tray host
// (its own thread) and TrayHost::post (any thread).
//
// Backends: the scripted model desktop of the tests (platform/desktop_model),
// chosen only by the test variable QUARNEL_DESKTOP_FIXTURE; the X11 session
// of DISPLAY with its accessibility bus (platform/desktop_linux); a system
// without either answers open_desktop() with a clear error.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace qn::platform::desktop {

// Why a call into the desktop failed. `gone`: the element or window the call
// was about no longer exists (the control was destroyed). Everything else is
// `failed`, with the system's text.
struct Fault {
  enum class Code { gone, failed };
  Code code = Code::failed;
  std::string text;

  static Fault gone(std::string t) { return Fault{Code::gone, std::move(t)}; }
  static Fault failed(std::string t) { return Fault{Code::failed, std::move(t)}; }
  bool is_gone() const noexcept { return code == Code::gone; }
  friend bool operator==(const Fault&, const Fault&) = default;
};

[[noreturn]] void throw_exception_from_error(const Fault& f, const boost::source_location& loc);

template <class T>
using DResult = boost::system::result<T, Fault>;

// A rectangle in screen pixels.
struct Box {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// An opaque top-level window handle (never 0).
using WindowId = std::uint64_t;

// The facts of one visible top-level window.
struct WindowFacts {
  std::string title;
  std::string class_name;            // the window class ("#32768" for a pop-up menu)
  std::string process_path;          // image path of the owning process; empty when unreadable
  std::optional<std::string> app_id;  // the packaged-app identity of the window, when it has one
  WindowId id = 0;
  Box rect;
  std::uint32_t process_id = 0;
  bool minimized = false;
};

// One running process.
struct ProcessFacts {
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
  std::optional<std::string> image_path;  // absent when it cannot be read
};

// How an app is started.
struct Launch {
  std::string path;                        // an executable file
  std::vector<std::string> args;           // each one argument
  std::optional<std::string> working_dir;  // the started process's folder
  std::vector<std::string> environment;    // "NAME=value", the whole environment
};

// ---------------------------------------------------------------------------
// Accessibility tree

enum class ToggleState { off, on, mixed };
enum class ExpandState { collapsed, expanded, partial, leaf };

// The actions an element may offer.
enum class Pattern { toggle, invoke, select, expand_collapse, value, scroll_into_view };

// What a search or tree read fetched of one element in one go. An absent
// member could not be read (or the element lacks the pattern behind it).
struct ElementProps {
  std::optional<std::string> role;  // a desktop role name ("button", "edit", ...); absent: none of them
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<bool> offscreen;
  std::optional<bool> enabled;
  std::optional<bool> focused;
  std::optional<Box> bounds;
  std::optional<bool> password;
  bool has_value = false;            // offers a value
  std::optional<std::string> value;  // the value, when it could be read
  std::optional<ToggleState> toggle;
  std::optional<bool> selected;
  std::optional<ExpandState> expand;
};

// The names below an element (every descendant, not only controls), for an
// element that takes its name from its children.
struct NameTree {
  std::optional<std::string> name;  // absent: unreadable
  std::vector<NameTree> children;
};

// One element of an app's accessibility tree, as a search or a tree read gave
// it. props() and children() are what that read fetched; the other calls are
// live calls into the app.
class Element {
 public:
  virtual ~Element() = default;
  virtual const ElementProps& props() const = 0;
  // The control children the tree read fetched (empty after a search).
  virtual const std::vector<std::shared_ptr<Element>>& children() const = 0;
  // The names of every descendant, read now.
  virtual DResult<NameTree> name_tree() = 0;

  virtual DResult<std::optional<std::string>> current_role() = 0;
  virtual DResult<bool> current_offscreen() = 0;
  virtual DResult<Box> current_bounds() = 0;
  virtual bool has_pattern(Pattern p) = 0;
  virtual DResult<ToggleState> toggle_state() = 0;
  virtual DResult<void> toggle() = 0;
  virtual DResult<void> invoke() = 0;
  virtual DResult<void> select() = 0;
  virtual DResult<ExpandState> expand_state() = 0;
  virtual DResult<void> expand() = 0;
  virtual DResult<void> collapse() = 0;
  virtual DResult<bool> read_only() = 0;
  virtual DResult<void> set_value(std::string_view text) = 0;
  virtual DResult<bool> keyboard_focusable() = 0;
  virtual DResult<void> set_focus() = 0;
  virtual DResult<void> scroll_into_view() = 0;
};
using ElementPtr = std::shared_ptr<Element>;

// The part of a search the desktop matches itself: every control element of
// the window's subtree (the window's own element included) whose role,
// automation id and class name equal the given ones.
struct Condition {
  std::optional<std::string> role;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
};

// ---------------------------------------------------------------------------
// Pixels and text recognition

// Pixels: 4 bytes a pixel (blue, green, red, alpha), rows top to bottom.
struct Pixels {
  std::vector<std::uint8_t> bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct OcrWord {
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;  // in pixels of the recognised image
};
struct OcrLine {
  std::string text;
  std::vector<OcrWord> words;
};

// ---------------------------------------------------------------------------
// Input

// Keys by our own codes (the values follow the common virtual-key numbering).
enum class KeyCode : std::uint16_t {
  backspace = 0x08, tab = 0x09, enter = 0x0D, shift = 0x10, control = 0x11, alt = 0x12, escape = 0x1B,
  space = 0x20, page_up = 0x21, page_down = 0x22, end = 0x23, home = 0x24, left = 0x25, up = 0x26,
  right = 0x27, down = 0x28, insert = 0x2D, del = 0x2E, meta = 0x5B, f1 = 0x70,  // f1 .. f24 = 0x70 .. 0x87
};
struct Key {
  std::uint16_t code = 0;
  bool extended = false;
  friend bool operator==(const Key&, const Key&) = default;
};

// One synthetic input event.
struct InputEvent {
  enum class Kind { mouse_down, mouse_up, key_down, key_up, char_down, char_up };
  Kind kind = Kind::mouse_down;
  Key key;                 // key_down, key_up
  std::uint16_t unit = 0;  // char_down, char_up: one UTF-16 code unit
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// The key of the keyboard layout that produces a character.
struct LayoutKey {
  std::uint16_t code = 0;
  bool shift = false;
};

// ---------------------------------------------------------------------------
// App sources

struct ShortcutEntry {  // a start-menu shortcut
  std::string name;      // the shortcut's name without extension
  std::string target;    // raw, with environment references unexpanded
  std::string arguments;                               // one text, split by the Windows rules
  std::string working_dir;
  bool listed = true;  // shown in the menus (false: startable, but kept out of the menus)
  std::optional<std::vector<std::string>> argument_list;  // already split (desktop entries): used instead
};
struct RegisteredApp {  // a registered executable path
  std::string key;          // the registration's name ("chrome.exe")
  std::string value;        // the path, as stored
  std::string description;  // the executable's file description, empty when none
};
struct PackagedApp {
  std::string display_name;
  std::string parsing_name;  // the app identity ("Family_pub!App")
};

// ---------------------------------------------------------------------------
// Tray

struct MenuItem {
  std::uint32_t id = 0;  // 0: a greyed text line
  std::string text;
  bool separator = false;
  bool checked = false;
  bool greyed = false;
};

enum class TrayEvent {
  activated,  // the person opened the icon's menu (click or keyboard)
  refresh,    // posted: the status changed
  recreated,  // the notification area restarted: add the icon again
  destroy,    // posted: remove the icon and end
};

// The icon's window, used only on the tray thread apart from post().
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Creates the hidden window; false when it cannot be made.
  virtual bool create() = 0;
  virtual void add_icon(std::string_view tooltip) = 0;
  virtual void update_icon(std::string_view tooltip) = 0;
  virtual void remove_icon() = 0;
  // Waits for the next event of the window; nullopt when the loop must end.
  virtual std::optional<TrayEvent> next_event() = 0;
  // Shows the menu at the cursor; the chosen id or 0.
  virtual std::uint32_t show_menu(const std::vector<MenuItem>& items) = 0;
  // From any thread: queues an event for the tray thread.
  virtual void post(TrayEvent e) = 0;
  // Destroys the window (tray thread only).
  virtual void destroy() = 0;
};

// ---------------------------------------------------------------------------
// Time, for the worker's waits; the model desktop's clock runs on its own.

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The steady clock with real sleeps.
Clock& system_clock();

// ---------------------------------------------------------------------------
// The desktop

class Desktop {
 public:
  virtual ~Desktop() = default;

  virtual Clock& clock() = 0;

  // Session and screen.
  virtual std::uint32_t session_id() = 0;
  virtual std::optional<std::string> input_desktop_name() = 0;  // absent when unreadable
  virtual Box virtual_screen() = 0;
  virtual std::optional<std::string> env(std::string_view name) = 0;
  virtual std::vector<std::string> environment() = 0;  // "NAME=value"

  // Windows, top of the z-order first; facts only of visible windows.
  virtual std::vector<WindowId> windows() = 0;
  virtual std::optional<WindowFacts> window_facts(WindowId w) = 0;
  virtual std::optional<WindowId> foreground() = 0;
  virtual void restore(WindowId w) = 0;
  // Raises the window and gives it the keyboard focus (what the system allows).
  virtual void activate(WindowId w) = 0;
  virtual void post_close(WindowId w) = 0;

  // Processes.
  virtual std::vector<ProcessFacts> processes() = 0;
  virtual std::uint32_t process_session(std::uint32_t pid) = 0;
  virtual std::optional<std::string> process_path(std::uint32_t pid) = 0;
  virtual void terminate(std::uint32_t pid) = 0;
  virtual DResult<std::uint32_t> launch(const Launch& l) = 0;
  virtual DResult<std::uint32_t> activate_packaged(std::string_view app_id) = 0;

  // Accessibility.
  virtual DResult<ElementPtr> window_element(WindowId w) = 0;
  virtual DResult<std::vector<ElementPtr>> find_all(WindowId w, const Condition& c) = 0;
  // The window's element with its whole control subtree read in one go.
  virtual DResult<ElementPtr> subtree(WindowId w) = 0;
  // Number of control elements below the window (for readiness).
  virtual DResult<std::size_t> descendant_count(WindowId w) = 0;

  // Pixels of a window's area (a screen rectangle inside the window). True
  // when the backend reads the window's own content; false when it reads the
  // screen, so that whatever lies over the window shows (the worker then
  // refuses to capture a covered window).
  virtual bool captures_window_content() = 0;
  virtual DResult<Pixels> capture(WindowId w, Box area) = 0;

  // Text recognition.
  virtual DResult<std::uint32_t> ocr_max_dimension() = 0;
  // Recognises `image`, which shows the screen area `source` (informative).
  virtual DResult<std::vector<OcrLine>> recognize(const Pixels& image, Box source) = 0;

  // Input.
  virtual DResult<void> move_cursor(std::int32_t x, std::int32_t y) = 0;
  // Sends all events in one go; answers how many went through.
  virtual std::size_t send(const std::vector<InputEvent>& events) = 0;
  virtual std::string last_input_error() = 0;
  virtual std::uint32_t double_click_ms() = 0;
  virtual std::optional<LayoutKey> key_for_char(char32_t c) = 0;

  // App sources.
  virtual std::vector<ShortcutEntry> shortcuts() = 0;
  virtual std::vector<RegisteredApp> registered_apps() = 0;
  virtual std::vector<PackagedApp> packaged_apps() = 0;
  virtual std::string expand_env(std::string_view text) = 0;
  virtual bool is_executable_file(std::string_view path) = 0;  // absolute, an existing executable
  virtual bool is_directory(std::string_view path) = 0;

  // The notification-area icon's host.
  virtual std::shared_ptr<TrayHost> tray_host() = 0;
};

// The desktop of this session: the model desktop when QUARNEL_DESKTOP_FIXTURE
// names a fixture file, else the X11 session of DISPLAY, else the error of a
// system without a backend.
boost::system::result<std::unique_ptr<Desktop>, std::string> open_desktop();

// The text of a system without a desktop backend.
inline constexpr std::string_view kNoDesktopHere =
    "desktop automation is not available on this system (it needs an X11 session: DISPLAY and the "
    "accessibility bus)";

}  // namespace qn::platform::desktop
