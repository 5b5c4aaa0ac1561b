// Another program's windows on a real X display (Xvfb), with the worker's
// own code over the X11 desktop in this process: a program that takes the
// focus while a long text is typed gets none of it, a click where another
// program's window lies on top is not made, and on a display without the
// Composite extension (where a screenshot is read from the screen) another
// program's pop-up over the app is no part of the app's picture. The app is
// a small GTK window (tests/fixtures/desktop/typing_target.py) that writes
// its entry's text to a file; the other program is this test's own X client.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "desktop_backend/capture_x11.hpp"
#include "desktop_backend/input_xtest.hpp"
#include "desktop_backend/processes_linux.hpp"
#include "desktop_backend/windows_x11.hpp"
#include "desktop_backend/x11_display.hpp"
#include "support/proc.hpp"
#include "support/child_process.hpp"
#include "support/model_desktop/model.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_session.hpp"
#include "worker/app.hpp"
#include "worker/capture.hpp"
#include "worker/input.hpp"
#include "worker/input_hook.hpp"

namespace qn::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qn::testing::TempDir;
using qn::testing::X11Session;
using testing::InputHook;

// This test's own window on the display: another program's, as the worker
// sees it (its process is this test). It counts the keys and presses it gets.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~OtherProgram() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  bool ok() const { return dpy_ != nullptr; }

  // Shows a window of one colour (0xRRGGBB) on top of the others: one a
  // window manager would handle, or one that places itself (a tooltip).
  void show(int x, int y, int w, int h, unsigned long rgb, bool places_itself) {
    XSetWindowAttributes a{};
    a.override_redirect = places_itself ? True : False;
    a.background_pixel = rgb;
    a.event_mask = KeyPressMask | ButtonPressMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XStoreName(dpy_, win_, "Thief");
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XEvent e{};
    do {
      XWindowEvent(dpy_, win_, StructureNotifyMask, &e);
    } while (e.type != MapNotify);
  }

  // Takes the keyboard focus, as a program of the person may at any time.
  void take_focus() {
    XRaiseWindow(dpy_, win_);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }

  // The keys and button presses that reached the window so far.
  int keys() {
    count();
    return keys_;
  }
  int presses() {
    count();
    return presses_;
  }

 private:
  void count() {
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent e{};
      XNextEvent(dpy_, &e);
      if (e.type == KeyPress) ++keys_;
      if (e.type == ButtonPress) ++presses_;
    }
  }

  Display* dpy_;
  ::Window win_ = 0;
  int keys_ = 0;
  int presses_ = 0;
};

// The processes as the worker reads them, for a worker in this test's
// process: the display and the bus the test started are its children, and
// are no app's (a worker's own children are the apps it started).
class TestProcesses : public qn::desktop_backend::Processes {
 public:
  std::vector<qn::desktop_backend::ProcessFacts> processes() override {
    std::vector<qn::desktop_backend::ProcessFacts> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = qn::desktop_backend::parse_proc_stat(qn::testing::read_proc_file(it->path() / "stat"));
      if (!stat || stat->state == 'Z') continue;
      qn::desktop_backend::ProcessFacts f;
      f.pid = static_cast<std::uint32_t>(std::stoul(name));
      f.parent = stat->parent;
      out.push_back(f);
    }
    return out;
  }
  std::uint32_t own_pid() override { return 0; }
  void terminate(std::uint32_t) override {}  // the app is the test's child, ended with it
  Result<std::uint32_t, qn::desktop_backend::Fault> launch(const qn::desktop_backend::Launch&) override {
    return qn::desktop_backend::Fault::failed("the test starts the app itself");
  }
  Result<std::uint32_t, qn::desktop_backend::Fault> activate_packaged(std::string_view) override {
    return qn::desktop_backend::Fault::failed("no packaged apps here");
  }
};

// The worker's code over this session's X display in this process (its
// windows, capture and input, the input behind a hook; a model desktop for
// the parts these tests do not use), with the typing target open as its app
// (the entry's text in `typed`).
class OnTheDisplay {
 public:
  explicit OnTheDisplay(std::vector<std::string> xvfb_options = {}) : session_(std::move(xvfb_options)) {}

  // Opens the display and starts the app; `after_first_batch`: what the
  // other program does once the first batch of input has gone.
  ::testing::AssertionResult open(std::function<void()> after_first_batch = nullptr) {
    auto x = qn::desktop_backend::X11Display::open(session_.display());
    if (!x) return ::testing::AssertionFailure() << x.error();
    x_ = std::move(*x);
    windows_.emplace(*x_);
    xtest_.emplace(*x_);
    capture_.emplace(*x_);
    auto model = qn::testing::ModelDesktop::from_json(nlohmann::json::object());
    if (!model) return ::testing::AssertionFailure() << model.error();
    model_ = std::move(*model);
    hook_.emplace(*xtest_, std::move(after_first_batch));
    worker_.emplace(qn::desktop_backend::Desktop{*qn::system_clock(), *model_, *windows_, processes_, *model_,
                                                 *capture_, *model_, *hook_, *model_, *model_});

    qn::testing::ChildOptions o;
    o.argv = {"/usr/bin/python3", QN_FIXTURES_DIR "/desktop/typing_target.py", typed().string()};
    app_.emplace(std::move(o));
    const auto pid = static_cast<std::uint32_t>(app_->pid());
    std::optional<qn::desktop_backend::WindowFacts> window;
    const bool shown = X11Session::wait_for(
        [&] {
          for (auto id : windows_->windows()) {
            auto f = windows_->window_facts(id);
            if (f && f->process_id == pid && f->title == "Typing target") window = f;
          }
          return window.has_value();
        },
        60s);
    if (!shown) return ::testing::AssertionFailure() << "the app showed no window: " << app_->err();
    AppEntry entry;
    entry.name = "typing-target";
    entry.title = "Typing target";
    entry.kind = "exe";
    entry.target = "/usr/bin/python3";
    entry.launch = ExeLaunch{"/usr/bin/python3", {}, {}};
    Worker& w = *worker_;
    w.app.app = entry;
    w.app.process_id = pid;
    w.app.own_processes = {pid};
    w.app.main_window = window->id;
    window_ = rect_of(window->rect);
    if (auto f = app::focus_window(w, window->id); !f) {
      return ::testing::AssertionFailure() << "the app did not take the focus: " << f.error().message;
    }
    return ::testing::AssertionSuccess();
  }

  X11Session& session() { return session_; }
  Worker& worker() { return *worker_; }
  InputHook& input() { return *hook_; }
  const Rect& window() const { return window_; }
  fs::path typed() const { return dir_.path() / "typed.txt"; }
  std::string typed_text() const {
    std::error_code ec;
    return fs::exists(typed(), ec) ? qn::testing::read_text_file(typed()) : std::string();
  }

 private:
  // In the order they go up: the app, the worker and its parts, the
  // connection, the display.
  X11Session session_;
  TempDir dir_;
  std::unique_ptr<qn::desktop_backend::X11Display> x_;
  std::optional<qn::desktop_backend::X11Windows> windows_;
  std::optional<qn::desktop_backend::XTestInput> xtest_;
  std::optional<qn::desktop_backend::X11Capture> capture_;
  std::unique_ptr<qn::testing::ModelDesktop> model_;
  TestProcesses processes_;
  std::optional<InputHook> hook_;
  std::optional<Worker> worker_;
  std::optional<qn::testing::ChildProcess> app_;
  Rect window_;
};

std::string this_program() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(OtherPrograms, OneThatTakesTheFocusWhileTextIsTypedGetsNoneOfIt) {
  // The other program goes before the display does.
  OnTheDisplay d;
  OtherProgram other(d.session().display());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(d.open([&] { other.take_focus(); }));
  // Beside the app, under nothing: only the focus makes it take keys.
  other.show(d.window().x + d.window().width + 20, d.window().y, 200, 100, 0x808080, false);
  ASSERT_TRUE(app::focus_window(d.worker(), *d.worker().app.main_window));

  std::string text;
  while (text.size() < 200) text += "correct horse battery staple ";
  const auto r = input::type_text(d.worker(), text);
  ASSERT_FALSE(r) << "the whole text was typed";
  EXPECT_EQ(r.error(),
            Failure::error("typing stopped: the focus moved to \"Thief\" (" + this_program() +
                           ", another program's window)"));
  EXPECT_EQ(d.input().batches(), 1);
  // The app has the first batch (32 characters) and no more; the other
  // program got no key at all.
  const std::string first = text.substr(0, input::kTypeBatch / 2);
  EXPECT_TRUE(X11Session::wait_for([&] { return d.typed_text() == first; }, 30s)) << d.typed_text();
  EXPECT_EQ(other.keys(), 0);
  EXPECT_EQ(d.typed_text(), first);
}

TEST(OtherPrograms, AClickWhereAnotherProgramsWindowLiesOnTopIsNotMade) {
  struct Case {
    const char* what;
    bool places_itself;
  };
  for (const Case c : {Case{"a window", false}, Case{"a pop-up", true}}) {
    SCOPED_TRACE(c.what);
    OnTheDisplay d;
    OtherProgram other(d.session().display());
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(d.open());
    const Rect& w = d.window();
    // Over the middle of the app's window; its left edge stays the app's.
    other.show(w.x + w.width / 4, w.y + w.height / 4, w.width / 2, w.height / 2, 0x808080, c.places_itself);
    const int x = w.x + w.width / 2, y = w.y + w.height / 2;
    const auto r = input::click(d.worker(), x, y, 1);
    ASSERT_FALSE(r) << "the click was made";
    EXPECT_EQ(r.error(), Failure::error("click refused: (" + std::to_string(x) + ", " + std::to_string(y) +
                                        ") is covered by \"Thief\" (" + this_program() + ", another program's window)"));
    EXPECT_EQ(d.input().batches(), 0);
    EXPECT_EQ(other.presses(), 0);
    // Where nothing lies over the app, the click is made.
    EXPECT_TRUE(input::click(d.worker(), w.x + 4, y, 1));
    EXPECT_EQ(d.input().batches(), 1);
    EXPECT_EQ(other.presses(), 0);
  }
}

// Without Composite a screenshot is the screen's pixels: another program's
// pop-up over the app (a window that places itself, such as a tooltip or a
// notification) must not end up in it.
TEST(OtherPrograms, APopUpOverTheAppIsNoPartOfItsScreenshotWithoutComposite) {
  OnTheDisplay d({"-extension", "Composite"});
  OtherProgram other(d.session().display());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(d.open());
  ASSERT_FALSE(d.worker().desk.capture.captures_window_content()) << "the display has Composite";
  const Rect& w = d.window();
  constexpr unsigned long kMagenta = 0xFF00FF;
  other.show(w.x + 10, w.y + 10, 300, 200, kMagenta, true);

  auto facts = app::app_window(d.worker());
  ASSERT_TRUE(facts);
  const auto shot = capture::capture_window(d.worker(), *facts);
  if (!shot) {
    // Refused as covered: also no part of the app's picture.
    EXPECT_NE(shot.error().message.find("screenshot: the window is covered by \"Thief\""), std::string::npos)
        << shot.error().message;
    return;
  }
  std::size_t magenta = 0;
  for (std::size_t i = 0; i + 3 < shot->bgra.size(); i += 4) {
    if (shot->bgra[i] == 0xFF && shot->bgra[i + 1] == 0 && shot->bgra[i + 2] == 0xFF) ++magenta;
  }
  EXPECT_EQ(magenta, 0u) << "pixels of the other program's pop-up in the app's screenshot";
}

}  // namespace
}  // namespace qn::worker
