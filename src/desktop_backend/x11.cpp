// The desktop of an X11 session: its parts put together over one connection
// to the display and one to the accessibility bus.
#include "desktop_backend/x11.hpp"

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "desktop_backend/accessibility_atspi.hpp"
#include "desktop_backend/app_sources_entries.hpp"
#include "desktop_backend/bus_address.hpp"
#include "desktop_backend/capture_x11.hpp"
#include "desktop_backend/input_xtest.hpp"
#include "desktop_backend/processes_linux.hpp"
#include "desktop_backend/recognition_tesseract.hpp"
#include "desktop_backend/session_linux.hpp"
#include "desktop_backend/tray_sni.hpp"
#include "desktop_backend/windows_x11.hpp"
#include "platform/built_environment.hpp"
#include "platform/display_server.hpp"
#include "desktop_backend/x11_display.hpp"  // Xlib's headers last: their macros reach no other header

namespace qn::desktop_backend {

namespace {

namespace fs = std::filesystem;

// The parts are declared in the order they go up: the processes the worker
// started end first, the keys held down are released before the display
// closes last.
class X11Backend : public Backend {
 public:
  X11Backend(std::string display, std::unique_ptr<X11Display> x)
      : x_(std::move(x)),
        windows_(*x_),
        input_(*x_),
        capture_(*x_),
        session_(display),
        processes_(session_.session_id(), display_number(display)) {}

  // Opens the accessibility bus over the display's windows; false when it
  // does not answer (`why` says why).
  bool open_accessibility(std::string& why) {
    auto a = AtspiAccessibility::open(windows_);
    if (!a) {
      why = a.error();
      return false;
    }
    a11y_ = std::move(*a);
    return true;
  }

  Desktop desktop() override {
    return Desktop{*qn::system_clock(), session_, windows_,     processes_, *a11y_,
                   capture_,       ocr_,     input_,       apps_,      tray_};
  }

 private:
  std::unique_ptr<X11Display> x_;
  X11Windows windows_;
  XTestInput input_;
  X11Capture capture_;
  std::unique_ptr<AtspiAccessibility> a11y_;
  TesseractRecognition ocr_;
  EntryAppSources apps_;
  LinuxSession session_;
  StatusNotifierArea tray_;
  LinuxProcesses processes_;
};

// The users whose bus sockets a worker running as root uses: root, and
// whoever runs the display's server (for a local display; the peer of its
// connection).
std::vector<uid_t> bus_owners(const X11Display& x) {
  std::vector<uid_t> owners{0};
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(ConnectionNumber(x.dpy), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
      peer.uid != 0) {
    owners.push_back(peer.uid);
  }
  return owners;
}

// As root, the accessibility bus's address is chosen and checked here, and
// handed to libatspi in the variable it reads first: libatspi would
// otherwise take the display's AT_SPI_BUS property or the session bus's
// answer as they are.
Result<void, std::string> pin_accessibility_bus(X11Display& x, const std::vector<uid_t>& owners,
                                                const std::optional<std::string>& session_bus) {
  BusSources sources;
  sources.variable = process_env("AT_SPI_BUS_ADDRESS");
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  sources.display_property = x.prop_text(x.root, x.atom("AT_SPI_BUS"), AnyPropertyType);
  auto chosen = choose_accessibility_bus(sources, owners);
  if (!chosen && session_bus) {
    sources.session_answer = ask_session_bus(*session_bus);
    chosen = choose_accessibility_bus(sources, owners);
  }
  if (!chosen) return fmt::format("the accessibility bus is not used: {}", chosen.error().why);
  ::setenv("AT_SPI_BUS_ADDRESS", chosen->c_str(), 1);
  return {};
}

}  // namespace

Result<std::unique_ptr<Backend>, std::string> open_x11() {
  const bool root = ::geteuid() == 0;
  if (root) {
    // As root, the worker and every app it starts run with root's own
    // environment, built by the agent's rules, whoever started the worker
    // and with whatever environment: nothing the caller chose reaches a
    // library (GTK's settings below HOME or XDG_CONFIG_HOME, a driver path
    // of Mesa's, ...). The agent starts it so already; this holds for a
    // worker started any other way too.
    platform::replace_environment(platform::root_desktop_environment(platform::current_environment()));
  }
  const auto display = process_env("DISPLAY");
  if (!display || display->empty()) return std::string(kNoDesktopHere);
  const bool bus = process_env("DBUS_SESSION_BUS_ADDRESS").has_value() || process_env("AT_SPI_BUS_ADDRESS").has_value() ||
                   [] {
                     auto rt = process_env("XDG_RUNTIME_DIR");
                     std::error_code ec;
                     return rt && fs::exists(*rt + "/bus", ec);
                   }();
  if (!bus) {
    return fmt::format("desktop automation is not available on this system: no D-Bus session bus for the "
                       "accessibility bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  }
  if (root) {
    // As root, only a display of root's own: another user's X server would
    // hand root's worker and apps her settings, and see every key root
    // types. Judged before anything connects to it; where nothing serves
    // the display, what the X library would say, without its last try over
    // TCP (anyone may take the port).
    if (auto foreign = platform::foreign_display(*display)) {
      if (foreign->kind == platform::ForeignDisplay::Kind::unserved) {
        return fmt::format("desktop automation is not available on this system: cannot open the X display {}",
                           *display);
      }
      return fmt::format("desktop automation is not available on this system: {}: root's worker runs on a display "
                         "of root's own alone",
                         foreign->text);
    }
  }
  auto x = X11Display::open(*display);
  if (!x) return fmt::format("desktop automation is not available on this system: {}", x.error());
  if (root) {
    // As root, nothing the display's user chose reaches a library: the
    // buses are checked before the libraries that read them start (the
    // accessibility bus, GTK, GIO, Tesseract).
    const auto owners = bus_owners(**x);
    const auto session_bus = check_buses_for_root(owners);
    if (auto pinned = pin_accessibility_bus(**x, owners, session_bus); !pinned) {
      return fmt::format("desktop automation is not available on this system: {}", pinned.error());
    }
  }
  auto backend = std::make_unique<X11Backend>(*display, std::move(*x));
  std::string why;
  if (!backend->open_accessibility(why)) return fmt::format("desktop automation is not available on this system: {}", why);
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace qn::desktop_backend
