// X errors when another library of the process (GTK of the tray icon) set its
// own error handler: once the backend takes the handler back, errors on the
// backend's connection are counted again (its reads of windows that went
// away depend on it) and errors on the other library's connection still reach
// that library's handler.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "desktop_backend/x11_display.hpp"
#include "support/x11_session.hpp"

namespace qn::desktop_backend {
namespace {

int g_other_errors = 0;
int other_handler(Display*, XErrorEvent*) {
  ++g_other_errors;
  return 0;
}

// A request that fails: a property of a window that does not exist.
void fail_once(Display* d) {
  XDeleteProperty(d, static_cast<Window>(0x7fffff0), XInternAtom(d, "WM_NAME", False));
  XSync(d, False);
}

TEST(X11Errors, TakenBackFromAnotherLibraryOnlyForTheBackendsConnection) {
  qn::testing::X11Session x11;
  auto x = X11Display::open(x11.display());
  ASSERT_TRUE(x) << x.error();
  Display* other = XOpenDisplay(x11.display().c_str());
  ASSERT_NE(other, nullptr);
  XSetErrorHandler(other_handler);  // what GTK does when it opens its display
  reclaim_x11_errors();

  struct Case {
    Display* on;
    int counted;
    int others;
  };
  for (const Case c : {Case{(*x)->dpy, 1, 0}, Case{other, 0, 1}}) {
    const int counted = x11_error_count();
    const int others = g_other_errors;
    fail_once(c.on);
    EXPECT_EQ(x11_error_count() - counted, c.counted);
    EXPECT_EQ(g_other_errors - others, c.others);
  }
  XCloseDisplay(other);
}

}  // namespace
}  // namespace qn::desktop_backend
