#pragma once
// A settings manager of a test's own on a display: it owns the screen's
// XSETTINGS selection on a connection of its own and publishes the settings
// property (see xsettings_blob.hpp for its bytes).
#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace qn::testing {

class SettingsManager {
 public:
  explicit SettingsManager(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    settings_ = XInternAtom(dpy_, "_XSETTINGS_SETTINGS", False);
    selection_ = XInternAtom(dpy_, ("_XSETTINGS_S" + std::to_string(DefaultScreen(dpy_))).c_str(), False);
  }
  ~SettingsManager() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  void own() {
    XSetSelectionOwner(dpy_, selection_, win_, CurrentTime);
    XSync(dpy_, False);
  }
  void disown() {
    XSetSelectionOwner(dpy_, selection_, None, CurrentTime);
    XSync(dpy_, False);
  }
  void publish(const std::vector<unsigned char>& bytes, Atom type = 0) {
    XChangeProperty(dpy_, win_, settings_, type == 0 ? settings_ : type, 8, PropModeReplace, bytes.data(),
                    static_cast<int>(bytes.size()));
    XSync(dpy_, False);
  }
  Atom string_type() { return XInternAtom(dpy_, "STRING", False); }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom settings_ = 0, selection_ = 0;
};

}  // namespace qn::testing
