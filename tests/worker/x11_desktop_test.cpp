// The desktop worker on a real X11 session: Xvfb, a private D-Bus session
// bus with the accessibility bus, and GTK's widget factory (an app no one
// here wrote), driven through the worker's own protocol and through the
// agent's commands.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <png.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "support/app_entries.hpp"
#include "support/child_process.hpp"
#include "support/desktop_agent.hpp"
#include "support/proc.hpp"
#include "support/root_program_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"
#include "support/text_corpus.hpp"
#include "support/x11_session.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using qn::testing::ChildOutcome;
using qn::testing::ChildProcess;
using qn::testing::TempDir;
using qn::testing::read_text_file;
using qn::testing::X11Session;
using namespace std::chrono_literals;

bool process_alive(std::uint32_t pid) { return !qn::testing::process_ended(pid); }

// `quarnel-agent desktop-worker` in its own process group, spoken to over
// its standard streams (with the test's environment, which holds the
// session's variables); its standard error goes to a file. `binds`: the
// folders laid over others for it (AppEntries::binds).
class WorkerProcess {
 public:
  explicit WorkerProcess(std::vector<qn::testing::ChildOptions::Bind> binds = {}) {
    qn::testing::ChildOptions options;
    options.argv = {qn::testing::DesktopAgent::get().program().string(), "desktop-worker"};
    options.binds = std::move(binds);
    options.input_pipe = true;
    options.output_pipe = true;
    child_.emplace(std::move(options));
  }
  ~WorkerProcess() { stop(); }

  // One request; the answer within `limit` (a failed expectation otherwise).
  Json call(Json op, std::chrono::milliseconds limit = 120s) {
    op["id"] = ++next_id_;
    EXPECT_TRUE(child_ && child_->send(op.dump() + "\n")) << "the worker does not read; it said: " << stderr_text();
    const auto line = child_ ? child_->read_line(limit) : std::nullopt;
    if (!line) {
      ADD_FAILURE() << "no answer to " << op.dump() << " (the worker was silent or ended); worker said: "
                    << stderr_text();
      return Json();
    }
    const std::string& answer = *line;
    Json j = Json::parse(answer);
    EXPECT_EQ(j["id"], next_id_);
    return j;
  }

  // The `ok` member of an answer that must succeed.
  Json ok(Json op, std::chrono::milliseconds limit = 120s) {
    Json a = call(op, limit);
    EXPECT_TRUE(a.contains("ok")) << op.dump() << " -> " << a.dump() << "\n" << stderr_text();
    return a.value("ok", Json());
  }

  std::string stderr_text() const { return child_ ? child_->err() : std::string(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

  // Kills the worker alone (SIGKILL), as a crash or the agent's kill does:
  // it has no chance to end anything itself.
  void kill_alone() {
    if (!child_) return;
    child_->signal(SIGKILL);
    if (!child_->wait(30s)) ADD_FAILURE() << "the worker did not end on SIGKILL";
  }

  // Ends the worker: the end of its input, then a kill if it does not go;
  // nothing of its group stays.
  int stop() {
    if (!child_) return status_;
    child_->close_input();
    if (!child_->wait(30s)) ADD_FAILURE() << "the worker did not end at the end of its input";
    status_ = ChildProcess::exit_code(child_->kill());
    child_.reset();
    return status_;
  }

 private:
  std::optional<ChildProcess> child_;
  int next_id_ = 0;
  int status_ = -1;
};

// The widths and pixels of a PNG.
struct Png {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

Png decode_png(const std::string& bytes) {
  Png out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return Png{};
  out.width = image.width;
  out.height = image.height;
  return out;
}

bool intersects(const Json& a, const Json& b) {
  const int ax = a["x"], ay = a["y"], aw = a["width"], ah = a["height"];
  const int bx = b["x"], by = b["y"], bw = b["width"], bh = b["height"];
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// The first node of a snapshot tree with `role` and `name`.
const Json* find_node(const Json& n, std::string_view role, std::string_view name) {
  if (n.value("role", "") == role && n.value("name", "") == name) return &n;
  if (!n.contains("children")) return nullptr;
  for (const auto& c : n["children"]) {
    if (const Json* f = find_node(c, role, name)) return f;
  }
  return nullptr;
}

TEST(X11Desktop, DrivesARealAppThroughTheWorker) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  WorkerProcess worker;

  const Json hello = worker.ok({{"op", "hello"}});
  EXPECT_EQ(hello["protocol"], 1);
  EXPECT_EQ(hello["session"], std::stoi(session.display().substr(1)));
  EXPECT_EQ(hello["screen"], (Json{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 800}}));

  // Apps come from the desktop entries; the factory's entry is kept out of
  // the menus but starts like any other.
  const Json apps = worker.ok({{"op", "apps"}});
  const Json* factory = nullptr;
  for (const auto& a : apps) {
    if (a["name"] == "widget-factory") factory = &a;
  }
  ASSERT_NE(factory, nullptr) << apps.dump();
  EXPECT_EQ((*factory)["title"], "Widget Factory");
  EXPECT_EQ((*factory)["target"], "/usr/bin/gtk3-widget-factory");

  const Json window = worker.ok({{"op", "open"}, {"app", "widget-factory"}, {"context", "test"}});
  ASSERT_TRUE(window.is_object());
  EXPECT_EQ(window["process"], "/usr/bin/gtk3-widget-factory");
  const std::uint32_t pid = window["process_id"];
  EXPECT_TRUE(process_alive(pid));
  EXPECT_NE(worker.stderr_text().find("Widget Factory started (pid " + std::to_string(pid) + ")"), std::string::npos);

  // Find by role and name; a toggle button toggles through its action.
  const Json toggle = worker.ok({{"op", "find"}, {"query", {{"role", "button"}, {"name", "togglebutton"}}}});
  ASSERT_TRUE(toggle.is_object());
  EXPECT_EQ(toggle["role"], "button");
  EXPECT_TRUE(toggle["visible"].get<bool>());
  Json tree = worker.ok({{"op", "snapshot"}});
  const Json* before = find_node(tree, "button", "togglebutton");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->value("checked", ""), "false");
  EXPECT_EQ(worker.ok({{"op", "click"}, {"element", toggle["id"]}, {"count", 1}}), (Json{{"method", "toggle"}}));
  tree = worker.ok({{"op", "snapshot"}});
  EXPECT_EQ(tree["role"], "application");
  EXPECT_EQ(tree["name"], "Widget Factory");
  EXPECT_EQ(tree["children"][0]["role"], "window");
  const Json* after = find_node(tree, "button", "togglebutton");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->value("checked", ""), "true");

  // A search that matches nothing answers null; an unknown role is an error.
  EXPECT_TRUE(worker.ok({{"op", "find"}, {"query", {{"role", "button"}, {"name", "no such button"}}}}).is_null());
  EXPECT_EQ(worker.call({{"op", "find"}, {"query", {{"role", "gizmo"}}}})["err"]["kind"], "error");

  // Fill an entry through its text and read it back.
  const Json entry = worker.ok({{"op", "find"}, {"query", {{"role", "edit"}, {"text", "comboboxentry"}}}});
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(worker.ok({{"op", "fill"}, {"element", entry["id"]}, {"value", "Filled 42"}}), (Json{{"method", "value"}}));
  const Json filled = worker.ok({{"op", "find"}, {"query", {{"role", "edit"}, {"text", "Filled 42"}}}});
  ASSERT_TRUE(filled.is_object());
  EXPECT_EQ(filled["value"], "Filled 42");

  // Keys: a chord selects the entry's text (it has the focus), typed text
  // replaces it, characters the layout has no key for included.
  EXPECT_TRUE(worker.ok({{"op", "press"}, {"key", "Control+a"}}).is_null());
  EXPECT_TRUE(worker.ok({{"op", "type"}, {"text", "Typed Zürich \u2713 ok"}}).is_null());
  Json typed;
  EXPECT_TRUE(X11Session::wait_for([&] {
    typed = worker.ok({{"op", "find"}, {"query", {{"role", "edit"}, {"text", "Typed"}}}});
    return typed.is_object() && typed["value"] == "Typed Zürich \u2713 ok";
  }, 30s)) << typed.dump();

  // The window's pixels: the window's size on the screen, the theme's
  // light background with dark text on it.
  const Json shot = worker.ok({{"op", "screenshot"}});
  ASSERT_TRUE(shot.is_object());
  EXPECT_EQ(shot["media_type"], "image/png");
  const auto bytes = qn::base64_decode(shot["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  const Png png = decode_png(std::string(bytes->begin(), bytes->end()));
  const int win_w = std::min<int>(window["bounds"]["width"].get<int>(), 1280 - window["bounds"]["x"].get<int>());
  const int win_h = std::min<int>(window["bounds"]["height"].get<int>(), 800 - window["bounds"]["y"].get<int>());
  EXPECT_EQ(png.width, static_cast<std::uint32_t>(win_w));
  EXPECT_EQ(png.height, static_cast<std::uint32_t>(win_h));
  std::size_t light = 0, dark = 0;
  for (std::size_t i = 0; i + 2 < png.rgb.size(); i += 3) {
    const int sum = png.rgb[i] + png.rgb[i + 1] + png.rgb[i + 2];
    if (sum > 3 * 200) ++light;
    if (sum < 3 * 80) ++dark;
  }
  const std::size_t pixels = png.rgb.size() / 3;
  EXPECT_GT(light, pixels / 2);
  EXPECT_GT(dark, 100u);

  // Closing ends the app.
  EXPECT_TRUE(worker.ok({{"op", "close"}}).is_null());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(worker.call({{"op", "screenshot"}})["err"]["message"], "no app is open");
  EXPECT_EQ(worker.stop(), 0);
}

// Recognition is the slow part (seconds a pass on a busy machine): a test of its own.
TEST(X11Desktop, RecognisesTextOnTheRealApp) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  WorkerProcess worker;
  const Json window = worker.ok({{"op", "open"}, {"app", "widget-factory"}});
  ASSERT_TRUE(window.is_object());
  const std::uint32_t pid = window["process_id"];
  const Json toggle = worker.ok({{"op", "find"}, {"query", {{"role", "button"}, {"name", "togglebutton"}}}});
  ASSERT_TRUE(toggle.is_object());

  // Text recognition finds a word on screen where the element is.
  const Json word = worker.ok({{"op", "find"}, {"query", {{"ocr", "togglebutton"}}}}, 280s);
  ASSERT_TRUE(word.is_object()) << word.dump();
  EXPECT_EQ(word["role"], "text");
  EXPECT_TRUE(intersects(word["bounds"], toggle["bounds"])) << word.dump() << toggle.dump();
  const Json font = worker.ok({{"op", "find"}, {"query", {{"role", "button"}, {"name", "Sans Regular"}}}});
  ASSERT_TRUE(font.is_object());
  const Json read = worker.ok({{"op", "read_text"}, {"element", font["id"]}}, 280s);
  EXPECT_NE(read.get<std::string>().find("Sans"), std::string::npos) << read.dump();

  // Closing ends the app.
  EXPECT_TRUE(worker.ok({{"op", "close"}}).is_null());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(worker.call({{"op", "screenshot"}})["err"]["message"], "no app is open");
  EXPECT_EQ(worker.stop(), 0);
}

// Text of real GTK widgets read exactly, whatever the widget and its
// colours; a text found on the window is where a click hits it.
TEST(X11Desktop, ReadsTheTextOfRealWidgetsExactly) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  const std::vector<qn::testing::CorpusItem> items = {
      {"entry", "entry", "Qx7-tulip-4820"},
      {"label", "label", "Storage used: 73% of 20 GB"},
      {"selected", "selected-label", "Copy code 4471-XQ"},
      {"dark", "dark-label", "Build 5.12.0 passed all checks"},
      {"greyed", "greyed-label", "Session expires in 45 minutes"},
      {"greyed-entry", "greyed-entry", "in 45 minutes"},
      {"combobox", "combobox", "Left"},
      {"spin", "spin", "250"},
      {"button", "button", "Save changes"},
  };
  qn::testing::AppEntries entries(session);
  if (!entries.why_not().empty()) GTEST_SKIP() << entries.why_not();
  qn::testing::install_corpus_app(entries.data(), fs::path(QN_FIXTURES_DIR) / "desktop" / "text_corpus.py", items);
  WorkerProcess worker(entries.binds());
  const Json window = worker.ok({{"op", "open"}, {"app", qn::testing::kCorpusApp}});
  ASSERT_TRUE(window.is_object()) << window.dump();
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    SCOPED_TRACE(items[i].kind);
    const Json e = worker.ok({{"op", "find"}, {"query", {{"automationId", items[i].id}}}});
    ASSERT_TRUE(e.is_object()) << e.dump();
    EXPECT_EQ(worker.ok({{"op", "read_text"}, {"element", e["id"]}}, 280s), items[i].text);
  }

  const Json button = worker.ok({{"op", "find"}, {"query", {{"automationId", "button"}}}});
  ASSERT_TRUE(button.is_object());
  const Json word = worker.ok({{"op", "find"}, {"query", {{"ocr", "save changes"}}}}, 280s);
  ASSERT_TRUE(word.is_object()) << word.dump();
  EXPECT_EQ(word["name"], "Save changes");
  EXPECT_TRUE(intersects(word["bounds"], button["bounds"])) << word.dump() << button.dump();
  worker.ok({{"op", "click"}, {"element", word["id"]}, {"count", 1}});
  Json clicked;
  EXPECT_TRUE(X11Session::wait_for([&] {
    clicked = worker.ok({{"op", "find"}, {"query", {{"automationId", "button"}}}});
    return clicked.is_object() && clicked["name"] == "Clicked";
  }, 30s)) << clicked.dump();
  EXPECT_TRUE(worker.ok({{"op", "close"}}).is_null());
  EXPECT_EQ(worker.stop(), 0);
}

// A whole window read at once: its heading, labels, entry, greyed label,
// combobox, check button, spin button and button give their words, and
// its icons, frames, switch, arrow and the spin button's - and + give none.
TEST(X11Desktop, ReadsAWholeWindowsWordsAndNoMarks) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  const auto dir = fs::path(QN_FIXTURES_DIR) / "desktop";
  const auto items = qn::testing::read_corpus(dir / "text_dialog.json");
  qn::testing::AppEntries entries(session);
  if (!entries.why_not().empty()) GTEST_SKIP() << entries.why_not();
  qn::testing::install_corpus_app(entries.data(), dir / "text_corpus.py", items, qn::testing::kDialogApp, 1);
  WorkerProcess worker(entries.binds());
  const Json window = worker.ok({{"op", "open"}, {"app", qn::testing::kDialogApp}});
  ASSERT_TRUE(window.is_object()) << window.dump();
  const Json read = worker.ok({{"op", "read_text"}}, 280s);
  ASSERT_TRUE(read.is_string()) << read.dump();
  std::multiset<std::string> shown, seen;
  for (const auto& item : items) {
    for (const auto& w : qn::testing::words_of(qn::testing::shown_text(item))) shown.insert(w);
  }
  for (const auto& w : qn::testing::words_of(read.get<std::string>())) seen.insert(w);
  for (const auto& w : shown) EXPECT_GE(seen.count(w), shown.count(w)) << "missing \"" << w << "\" in " << read.dump();
  for (const auto& w : seen) EXPECT_LE(seen.count(w), shown.count(w)) << "not shown: \"" << w << "\" in " << read.dump();
  EXPECT_TRUE(worker.ok({{"op", "close"}}).is_null());
  EXPECT_EQ(worker.stop(), 0);
}

// The top-level window of a process on the display, once it shows.
class DisplayPeek {
 public:
  explicit DisplayPeek(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~DisplayPeek() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  DisplayPeek(const DisplayPeek&) = delete;
  DisplayPeek& operator=(const DisplayPeek&) = delete;

  std::optional<::Window> window_of(pid_t pid) {
    if (dpy_ == nullptr) return std::nullopt;
    ::Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    std::optional<::Window> found;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n) == 0) return std::nullopt;
    for (unsigned int i = 0; i < n && !found; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy_, kids[i], &a) == 0 || a.map_state != IsViewable || a.override_redirect) continue;
      if (pid_of(kids[i]) == pid) found = kids[i];
    }
    if (kids != nullptr) XFree(kids);
    return found;
  }

  // The process whose top-level window has the keyboard focus.
  std::optional<pid_t> focus_pid() {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    for (int up = 0; up < 64 && focus != None && focus != PointerRoot; ++up) {
      ::Window root = 0, parent = 0, *kids = nullptr;
      unsigned int n = 0;
      if (XQueryTree(dpy_, focus, &root, &parent, &kids, &n) == 0) return std::nullopt;
      if (kids != nullptr) XFree(kids);
      if (parent == root) return pid_of(focus);
      focus = parent;
    }
    return std::nullopt;
  }

  std::optional<pid_t> pid_of(::Window w) {
    const Atom net_wm_pid = XInternAtom(dpy_, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(dpy_, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && format == 32 && count == 1) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  // Raises the window and gives it the keyboard focus, as a click of the
  // person would.
  void focus(::Window w) {
    XRaiseWindow(dpy_, w);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }

  bool has_composite() {
    int event = 0, error = 0;
    return dpy_ != nullptr && XCompositeQueryExtension(dpy_, &event, &error) != 0;
  }

  // A window of one colour (0xRRGGBB) over the rectangle, on top of the others.
  ::Window cover(const Json& r, unsigned long rgb) {
    const ::Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), r["x"], r["y"], r["width"], r["height"], 0,
                                           0, rgb);
    XMapRaised(dpy_, w);
    XSync(dpy_, False);
    return w;
  }

  // The screen's pixel (0xRRGGBB) at a point.
  unsigned long screen_pixel(int x, int y) {
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0xFFFFFFFF;
    const unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return px;
  }

 private:
  Display* dpy_;
};

// While the journey has the app open, the person starts the same program and
// works in it. The factory is a single-instance app over the session bus, so
// the person's copy runs on a bus of its own, as in a second login (it still
// finds the display's accessibility bus, so its elements can be searched).
TEST(X11Desktop, ACopyThePersonStartsIsNeverTheJourneys) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  WorkerProcess worker;
  const Json window = worker.ok({{"op", "open"}, {"app", "widget-factory"}});
  ASSERT_TRUE(window.is_object());
  const std::uint32_t pid = window["process_id"];
  const Json entry = worker.ok({{"op", "find"}, {"query", {{"role", "edit"}, {"text", "comboboxentry"}}}});
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(worker.ok({{"op", "fill"}, {"element", entry["id"]}, {"value", "for the journey"}}), (Json{{"method", "value"}}));

  std::vector<std::string> env;
  for (const auto& [k, v] : session.env()) {
    if (k != "DBUS_SESSION_BUS_ADDRESS") env.push_back(k + "=" + v);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session.start_other_bus());
  env.push_back("PATH=/usr/bin:/bin");
  qn::testing::ChildOptions options;
  options.argv = {"/usr/bin/gtk3-widget-factory"};
  options.env = env;
  ChildProcess person(std::move(options));
  DisplayPeek peek(session.display());
  std::optional<::Window> theirs;
  ASSERT_TRUE(X11Session::wait_for([&] { return (theirs = peek.window_of(person.pid())).has_value(); }, 120s))
      << "the person's copy showed no window: " << person.err();
  peek.focus(*theirs);
  ASSERT_EQ(peek.focus_pid(), person.pid());

  // Only the journey's copy has windows.
  const Json windows = worker.ok({{"op", "windows"}});
  ASSERT_FALSE(windows.empty());
  for (const auto& w : windows) EXPECT_EQ(w["process_id"], pid) << windows.dump();

  // Keys go to the journey's copy, though the person's has the focus: it is
  // brought to the front, and its entry (which had the focus in its window)
  // takes the typed text.
  EXPECT_TRUE(worker.ok({{"op", "press"}, {"key", "Control+a"}}).is_null());
  EXPECT_EQ(peek.focus_pid(), static_cast<pid_t>(pid));
  EXPECT_TRUE(worker.ok({{"op", "type"}, {"text", "typed for the journey"}}).is_null());
  Json typed;
  EXPECT_TRUE(X11Session::wait_for([&] {
    typed = worker.ok({{"op", "find"}, {"query", {{"role", "edit"}, {"text", "typed for the journey"}}}});
    return typed.is_object();
  }, 30s)) << typed.dump();

  // Closing ends the journey's copy; the person's runs on, also once the
  // worker has ended.
  EXPECT_TRUE(worker.ok({{"op", "close"}}).is_null());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(process_alive(person.pid()));
  EXPECT_EQ(worker.stop(), 0);
  EXPECT_TRUE(process_alive(person.pid()));
  EXPECT_TRUE(peek.window_of(person.pid()).has_value());
}

// An app the worker started ends with it, also when the worker is killed
// and ends nothing itself.
TEST(X11Desktop, AnAppEndsWithAWorkerThatIsKilled) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  WorkerProcess worker;
  const Json window = worker.ok({{"op", "open"}, {"app", "widget-factory"}});
  ASSERT_TRUE(window.is_object());
  const std::uint32_t pid = window["process_id"];
  ASSERT_TRUE(process_alive(pid));
  worker.kill_alone();
  EXPECT_TRUE(X11Session::wait_for([&] { return !process_alive(pid); }, 30s)) << "the app outlived its worker";
}

// What an app left that the worker's kill did not reach (here the program a
// launching shell started in the app's process group: the shell gets the
// parent-death signal, the program does not) is ended by the next worker,
// from the record the killed one kept in the session's runtime folder.
TEST(X11Desktop, ANewWorkerEndsWhatAKilledOneLeft) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  qn::testing::AppEntries entries(session);
  if (!entries.why_not().empty()) GTEST_SKIP() << entries.why_not();
  entries.write("qn-launched-factory", "[Desktop Entry]\n"
                                       "Type=Application\n"
                                       "Name=Launched Factory\n"
                                       "Exec=/bin/sh -c \"/usr/bin/gtk3-widget-factory & wait\"\n");
  const fs::path records = fs::path(session.env().at("XDG_RUNTIME_DIR")) / "quarnel-agent";
  std::uint32_t program = 0;
  fs::path first_record;
  {
    WorkerProcess first(entries.binds());
    const Json window = first.ok({{"op", "open"}, {"app", "launched-factory"}});
    ASSERT_TRUE(window.is_object()) << first.stderr_text();
    EXPECT_EQ(window["process"], "/usr/bin/gtk3-widget-factory");
    program = window["process_id"];
    first_record = records / ("apps-" + std::to_string(first.pid()));
    EXPECT_TRUE(fs::exists(first_record));
    first.kill_alone();
  }
  // The shell went with the worker; the program it started did not.
  ASSERT_TRUE(process_alive(program));
  EXPECT_TRUE(fs::exists(first_record));

  WorkerProcess second(entries.binds());
  EXPECT_EQ(second.ok({{"op", "hello"}})["protocol"], 1);
  EXPECT_TRUE(X11Session::wait_for([&] { return !process_alive(program); }, 10s))
      << "the next worker left what the killed one started";
  EXPECT_FALSE(fs::exists(first_record));
  // A worker keeps a record only while an app of its own runs.
  EXPECT_FALSE(fs::exists(records / ("apps-" + std::to_string(second.pid()))));
  const Json window = second.ok({{"op", "open"}, {"app", "widget-factory"}});
  ASSERT_TRUE(window.is_object()) << second.stderr_text();
  EXPECT_TRUE(fs::exists(records / ("apps-" + std::to_string(second.pid()))));
  EXPECT_EQ(second.stop(), 0);
  EXPECT_FALSE(fs::exists(records / ("apps-" + std::to_string(second.pid()))));
}

// A client of the display that grabs the server (XGrabServer) and holds the
// grab until it is let go, or for at most `hold`.
class ServerGrab {
 public:
  ServerGrab(const std::string& display, std::chrono::seconds hold) {
    thread_ = std::thread([this, display, hold] {
      Display* dpy = XOpenDisplay(display.c_str());
      if (dpy != nullptr) {
        XGrabServer(dpy);
        XSync(dpy, False);
      }
      std::unique_lock lock(mutex_);
      grabbed_ = dpy != nullptr;
      changed_.notify_all();
      changed_.wait_for(lock, hold, [this] { return released_; });
      if (dpy != nullptr) {
        XUngrabServer(dpy);
        XCloseDisplay(dpy);
      }
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return grabbed_.has_value(); });
  }
  ~ServerGrab() { release(); }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

  bool grabbed() {
    std::lock_guard lock(mutex_);
    return grabbed_.value_or(false);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> grabbed_;
  bool released_ = false;
  std::thread thread_;
};

// Another program of the session grabs the X server and holds it: the server
// then serves that client alone, and the session's apps stand still. The
// worker's waits keep their bounds all the same and end as they end without
// a grab. The grab is held far longer than any bound here: a wait that
// waited for its end would take all of it.
TEST(X11Desktop, WaitsKeepTheirBoundsWhileAnotherClientHoldsTheServer) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  qn::testing::AppEntries entries(session);
  if (!entries.why_not().empty()) GTEST_SKIP() << entries.why_not();
  entries.write("qn-sleeper", "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Sleeper\n"
                              "Exec=/bin/sleep 600\n");
  WorkerProcess worker(entries.binds());
  ASSERT_TRUE(worker.ok({{"op", "open"}, {"app", "widget-factory"}}).is_object()) << worker.stderr_text();
  const Json toggle = {{"op", "find"}, {"query", {{"role", "button"}, {"name", "togglebutton"}}}};
  ASSERT_TRUE(worker.ok(toggle).is_object());

  constexpr auto kHold = std::chrono::seconds(150);
  ServerGrab grab(session.display(), kHold);
  ASSERT_TRUE(grab.grabbed());
  const auto since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };

  // A look at the app, which stands still: each call to it fails after the
  // limit of one call (0.8 s), not after the grace the accessibility library
  // gives an app it has met lately (15 s).
  auto started = std::chrono::steady_clock::now();
  const Json look = worker.call(toggle, 60s);
  auto took = since(started);
  EXPECT_TRUE(look.contains("ok")) << look.dump();
  EXPECT_LT(took, 10s) << "a look at a still app took " << took.count() << " ms";

  // A start: the close of the app open before it (whose windows cannot go,
  // 3 s), then the wait for a window of a program that shows none (30 s),
  // each at its bound, and the start fails as it does without a grab.
  started = std::chrono::steady_clock::now();
  const Json start = worker.call({{"op", "open"}, {"app", "sleeper"}}, 120s);
  took = since(started);
  EXPECT_EQ(start["err"]["message"], "Sleeper showed no window within 30s") << start.dump();
  EXPECT_LT(took, kHold / 2) << "the start took " << took.count() << " ms";
  // The desktop answers at once meanwhile.
  EXPECT_TRUE(worker.ok({{"op", "windows"}}, 10s).is_array());

  grab.release();
  EXPECT_EQ(worker.stop(), 0);
}

// A window of the app with another window over all of it: screenshots, text
// recognition and reading show the app's own pixels, not the other window's.
TEST(X11Desktop, ACoveredWindowIsReadFromItsOwnPixels) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;
  DisplayPeek peek(session.display());
  ASSERT_TRUE(peek.has_composite()) << "Xvfb without the Composite extension";
  WorkerProcess worker;
  const Json window = worker.ok({{"op", "open"}, {"app", "widget-factory"}});
  ASSERT_TRUE(window.is_object());
  const Json font = worker.ok({{"op", "find"}, {"query", {{"role", "button"}, {"name", "Sans Regular"}}}});
  ASSERT_TRUE(font.is_object());
  auto shot = [&] {
    const Json image = worker.ok({{"op", "screenshot"}});
    const auto bytes = qn::base64_decode(image.value("data", ""));
    return bytes ? decode_png(std::string(bytes->begin(), bytes->end())) : Png{};
  };
  const Png before = shot();
  ASSERT_GT(before.width, 0u);

  constexpr unsigned long kMagenta = 0xFF00FF;
  peek.cover(window["bounds"], kMagenta);
  const int mid_x = window["bounds"]["x"].get<int>() + 20, mid_y = window["bounds"]["y"].get<int>() + 20;
  ASSERT_TRUE(X11Session::wait_for([&] { return peek.screen_pixel(mid_x, mid_y) == kMagenta; }, 30s))
      << "the cover does not show on the screen";

  // The same pixels as before the cover came (but for a blinking text
  // cursor), none of the cover's.
  const Png after = shot();
  ASSERT_EQ(after.width, before.width);
  ASSERT_EQ(after.height, before.height);
  std::size_t differ = 0, magenta = 0, light = 0;
  for (std::size_t i = 0; i + 2 < after.rgb.size(); i += 3) {
    if (after.rgb[i] + after.rgb[i + 1] + after.rgb[i + 2] > 3 * 200) ++light;
    if (after.rgb[i] != before.rgb[i] || after.rgb[i + 1] != before.rgb[i + 1] || after.rgb[i + 2] != before.rgb[i + 2]) {
      ++differ;
    }
    if (after.rgb[i] == 0xFF && after.rgb[i + 1] == 0 && after.rgb[i + 2] == 0xFF) ++magenta;
  }
  const std::size_t pixels = after.rgb.size() / 3;
  // Nothing was raised for it: the cover is still on top on the screen.
  EXPECT_EQ(peek.screen_pixel(mid_x, mid_y), kMagenta);
  EXPECT_EQ(magenta, 0u);
  EXPECT_GT(light, pixels / 2);  // the theme's light background
  EXPECT_LT(differ, pixels / 200) << differ << " of " << pixels << " pixels differ";

  // Text recognition reads the covered window too.
  const Json word = worker.ok({{"op", "find"}, {"query", {{"ocr", "togglebutton"}}}}, 280s);
  EXPECT_TRUE(word.is_object()) << word.dump();
  const Json read = worker.ok({{"op", "read_text"}, {"element", font["id"]}}, 280s);
  EXPECT_NE(read.get<std::string>().find("Sans"), std::string::npos) << read.dump();

  EXPECT_TRUE(worker.ok({{"op", "close"}}).is_null());
  EXPECT_EQ(worker.stop(), 0);
}

// Runs the agent with the session's variables; its output and exit code.
// Nothing of its process group may be left when it ends.
ChildOutcome run_agent(const std::vector<std::string>& args, const X11Session& session) {
  qn::testing::AgentRun run;
  run.args = args;
  run.env = session.env();
  run.home = false;
  run.limits.limit = 300s;
  run.limits.expect_group_gone = true;
  run.program = qn::testing::DesktopAgent::get().program();
  return args.front() == "journey" ? qn::testing::run_desktop_journey(run) : qn::testing::run_agent(run);
}

bool factory_running(const X11Session& session) {
  for (pid_t p : session.session_processes()) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename() == "gtk3-widget-factory") return true;
  }
  return false;
}

// The records of the apps of workers ($XDG_RUNTIME_DIR/quarnel-agent/apps-*)
// that are there.
std::vector<std::string> app_records(const X11Session& session) {
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path folder = fs::path(session.env().at("XDG_RUNTIME_DIR")) / "quarnel-agent";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("apps-")) out.push_back(name);
  }
  return out;
}

// Each command ends its worker in order (a journey run's end closes the app
// first): nothing of its apps runs on, and no record of them stays behind.
TEST(X11Desktop, AgentCommandsAndAJourneyRunOnTheRealApp) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  X11Session session;

  auto r = run_agent({"desktop", "apps"}, session);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("widget-factory"), std::string::npos) << r.out;
  EXPECT_EQ(app_records(session), std::vector<std::string>());

  TempDir dir;
  const fs::path shot = dir.path() / "factory.png";
  r = run_agent({"desktop", "inspect", "widget-factory", "--screenshot", shot.string()}, session);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("togglebutton"), std::string::npos) << r.out;
  EXPECT_EQ(read_text_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(factory_running(session));
  EXPECT_EQ(app_records(session), std::vector<std::string>());

  const fs::path doc = dir.write("factory.toml", R"(apiVersion = "v1alpha1"
kind = "Journey"
metadata = { name = "factory", owner = "e2e" }
[spec]
interval = "5m"
timeout = "60s"
selector = { matchLabels = { os = "linux" } }
desktop.app = "widget-factory"
script = """
app.step("toggle");
app.click({ role: "button", name: "togglebutton" });
app.step("fill");
app.fill({ role: "edit", text: "comboboxentry" }, "journey text");
const box = app.find({ role: "edit", text: "journey text" });
app.assert(box !== null, "the entry should hold the text");
app.step("keys");
app.press("Control+a");
app.typeText("typed by the journey");
app.waitFor({ role: "edit", text: "typed by the journey" });
app.step("read");
print(app.readText({ role: "button", name: "Sans Regular" }));
"""
)");
  r = run_agent({"journey", "run", doc.string(), "--out", (dir.path() / "result").string()}, session);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Sans"), std::string::npos) << r.out;
  const Json result = Json::parse(read_text_file(dir.path() / "result" / "result.json"));
  EXPECT_EQ(result["result"], "passed") << result.dump();
  EXPECT_FALSE(factory_running(session));
  EXPECT_EQ(app_records(session), std::vector<std::string>());
}

// A client of the display (any program of the desktop user) may set the
// root window's AT_SPI_BUS, and libdbus runs the program that a "unixexec:"
// address names. A worker started as root (`desktop apps`, `desktop
// inspect` by hand) takes no address from the display, its environment or
// the session bus unchecked: the program never runs, and the worker uses
// the real accessibility bus where one is there.
TEST(X11Desktop, NoBusAddressTheDisplayNamesRunsAsRoot) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  if (::geteuid() != 0) GTEST_SKIP() << "the worker checks the addresses it is given only when it runs as root";
  X11Session session;
  TempDir dir;
  const fs::path mark = dir.path() / "ran-as";
  const fs::path script = dir.write("bus.sh", "#!/bin/sh\nid -u >> " + mark.string() + "\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const std::string exec = "unixexec:path=" + script.string();
  // Held open while the worker runs: Xvfb forgets its root window's
  // properties when its last client leaves.
  std::unique_ptr<Display, int (*)(Display*)> peer(XOpenDisplay(session.display().c_str()), XCloseDisplay);
  ASSERT_NE(peer, nullptr);
  // Set again before each run: the accessibility bus, once started, puts
  // its own address there.
  auto name_the_program = [&] {
    XChangeProperty(peer.get(), DefaultRootWindow(peer.get()), XInternAtom(peer.get(), "AT_SPI_BUS", False),
                    XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(exec.data()),
                    static_cast<int>(exec.size()));
    XSync(peer.get(), False);
  };

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> more_env;
    std::string out;  // what the output holds; empty: the command fails
  };
  const std::vector<Case> cases = {
      {"desktop apps", {"desktop", "apps"}, {}, "widget-factory"},
      {"desktop inspect", {"desktop", "inspect", "widget-factory"}, {}, "togglebutton"},
      {"the variable names a program too", {"desktop", "apps"}, {{"AT_SPI_BUS_ADDRESS", exec}}, "widget-factory"},
      {"the session bus is a program too", {"desktop", "apps"}, {{"DBUS_SESSION_BUS_ADDRESS", exec}}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    name_the_program();
    auto env = session.env();
    for (const auto& [name, value] : k.more_env) env[name] = value;
    qn::testing::AgentRun run;
    run.args = k.args;
    run.env = env;
    run.home = false;
    run.limits.limit = 300s;
    run.limits.expect_group_gone = true;
    run.program = qn::testing::DesktopAgent::get().program();
    const auto r = qn::testing::run_agent(run);
    if (!k.out.empty()) {
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find(k.out), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.code, 0) << r.out;
      EXPECT_NE(r.err.find("the accessibility bus is not used"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(mark)) << "ran as user id " << read_text_file(mark);
  }
}

// A worker that runs as root (on root's own display) starts only a program
// that nobody else may change, as root runs Chromium: the program an app's
// entry names, the file its links lead to and every folder on the way must
// be root's and writable by nobody else. Otherwise the start is refused,
// naming the program and its owner, and the program never runs.
TEST(X11Desktop, RootStartsOnlyAnAppProgramNobodyElseMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule is that of a worker running as root";
  qn::testing::RootProgramDir programs;
  if (!programs.why_not().empty()) GTEST_SKIP() << programs.why_not();
  qn::testing::TestAccount account("qntappprog");
  ASSERT_TRUE(account.made()) << account.error();
  const std::string her = "uid " + std::to_string(account.uid()) + " (" + account.name() + ")";
  auto give = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), account.uid(), account.gid()), 0) << p; };
  auto folder = [](const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p;
  };

  X11Session session;
  TempDir marks;
  // A program that leaves a mark when it runs, and then is the app.
  auto program = [&](const std::string& name) {
    return programs.program(name, "#!/bin/sh\nid -u > " + (marks.path() / fs::path(name).filename()).string() +
                                      "\nexec /usr/bin/gtk3-widget-factory\n");
  };
  // Root's folders, whatever the umask.
  folder(programs.path() / "root", 0755);
  folder(programs.path() / "root/bin", 0755);
  folder(programs.path() / "hers", 0755);
  const fs::path mine = program("root/bin/qn-mine");
  const fs::path hers = program("hers/qn-hers");
  give(hers);
  const fs::path link = programs.path() / "root/bin/qn-link";
  fs::create_symlink(hers, link);
  give(folder(programs.path() / "her-folder", 0755));
  const fs::path in_her_folder = program("her-folder/qn-in-her-folder");
  folder(programs.path() / "open", 0777);
  const fs::path in_open_folder = program("open/qn-in-open-folder");

  struct Case {
    std::string app;
    std::string exec;  // the entry's Exec
    std::string mark;  // the name of the mark it would leave
    std::string says;  // empty: it starts
  };
  const std::string why = "root runs only a program that nobody else may change";
  const std::vector<Case> cases = {
      {"qn-hers", hers.string(), "qn-hers",
       "starting " + hers.string() + ": the app's program " + hers.string() + " is refused: it is owned by " + her +
           ", not by root; " + why},
      // An argument of its own, so that it is not merged with hers.
      {"qn-link", link.string() + " through-the-link", "qn-hers",
       "the app's program " + hers.string() + " is refused: it is owned by " + her + ", not by root; " + why},
      {"qn-in-her-folder", in_her_folder.string(), "qn-in-her-folder",
       "the app's program " + in_her_folder.string() + " is refused: the folder " +
           (programs.path() / "her-folder").string() + " on its way is owned by " + her + ", not by root"},
      {"qn-in-open-folder", in_open_folder.string(), "qn-in-open-folder",
       "the app's program " + in_open_folder.string() + " is refused: the folder " +
           (programs.path() / "open").string() + " on its way is writable by others (mode 0777)"},
      {"qn-mine", mine.string(), "qn-mine", ""},
  };
  qn::testing::AppEntries entries(session);
  if (!entries.why_not().empty()) GTEST_SKIP() << entries.why_not();
  for (const auto& c : cases) {
    entries.write(c.app, "[Desktop Entry]\nType=Application\nName=" + c.app + "\nExec=" + c.exec + "\n");
  }

  WorkerProcess worker(entries.binds());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    const Json answer = worker.call({{"op", "open"}, {"app", c.app}});
    if (c.says.empty()) {
      EXPECT_TRUE(answer.contains("ok") && answer["ok"].is_object()) << answer.dump() << worker.stderr_text();
      EXPECT_EQ(read_text_file(marks.path() / c.mark), "0\n");
      (void)worker.call({{"op", "close"}});
      continue;
    }
    const fs::path mark = marks.path() / c.mark;
    const std::string message = answer.contains("err") ? answer["err"].value("message", "") : answer.dump();
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(mark)) << "the program ran as uid " << read_text_file(mark);
    // Each case on its own, should one start after all.
    if (answer.contains("ok")) (void)worker.call({{"op", "close"}});
    fs::remove(mark);
  }
  EXPECT_EQ(worker.stop(), 0);
}

TEST(X11Desktop, ADisplayThatCannotBeOpenedIsSaid) {
  QN_SKIP_WITHOUT_DESKTOP_AGENT();
  qn::testing::ChildOptions options;
  options.argv = {qn::testing::DesktopAgent::get().program().string(), "desktop-worker"};
  options.env = {"DISPLAY=:4242", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "PATH=/usr/bin:/bin"};
  options.merge_error = true;
  ChildProcess worker(std::move(options));
  const auto status = worker.wait(120s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(worker.out(),
            "desktop worker: desktop automation is not available on this system: cannot open the X display :4242\n");
}

}  // namespace
