// The desktop of an X11 session: its parts put together over one connection
// to the display and one to the accessibility bus.
#include "desktop_backend/x11.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "desktop_backend/accessibility_atspi.hpp"
#include "desktop_backend/app_sources_entries.hpp"
#include "desktop_backend/capture_x11.hpp"
#include "desktop_backend/input_xtest.hpp"
#include "desktop_backend/processes_linux.hpp"
#include "desktop_backend/recognition_tesseract.hpp"
#include "desktop_backend/session_linux.hpp"
#include "desktop_backend/tray_sni.hpp"
#include "desktop_backend/windows_x11.hpp"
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

}  // namespace

Result<std::unique_ptr<Backend>, std::string> open_x11() {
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
  auto x = X11Display::open(*display);
  if (!x) return fmt::format("desktop automation is not available on this system: {}", x.error());
  auto backend = std::make_unique<X11Backend>(*display, std::move(*x));
  std::string why;
  if (!backend->open_accessibility(why)) return fmt::format("desktop automation is not available on this system: {}", why);
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace qn::desktop_backend
