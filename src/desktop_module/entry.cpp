// The entry of the X11 desktop's module (desktop_backend/module.hpp says
// why it is one). What it uses of the agent's own libraries it takes from
// the executable that loads it, so the log and its masking of secrets are
// the agent's.
#include "desktop_backend/module.hpp"
#include "desktop_backend/x11.hpp"

extern "C" {

__attribute__((visibility("default"))) extern const char qn_desktop_module_build[];
const char qn_desktop_module_build[] = QN_BUILD_ID;

__attribute__((visibility("default"))) void qn_desktop_module_open(qn::desktop_backend::OpenResult* out) {
  *out = qn::desktop_backend::open_x11();
}

}  // extern "C"
