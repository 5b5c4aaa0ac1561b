#pragma once
// The X11 desktop as a module of its own, quarnel-desktop-x11.so beside the
// agent's executable. Only a desktop worker loads it: every other process of
// the agent (the service, `journey run`, the command line) starts without
// the desktop's libraries (GTK and the tray, Tesseract, the accessibility
// bus, Xlib), which cost each process about 30 ms to start and 11 MB.
//
// The module's two symbols have C names: the build it belongs to, a text
// that must equal the agent's own, and its opener, which writes what
// open_x11 gives through the pointer it is handed.
#include <memory>
#include <string>
#include <string_view>

#include "desktop_backend/parts.hpp"

namespace qn::desktop_backend {

using OpenResult = Result<std::unique_ptr<Backend>, std::string>;
using ModuleOpen = void (*)(OpenResult* out);

inline constexpr std::string_view kModuleFile = "quarnel-desktop-x11.so";
inline constexpr const char* kModuleBuildSymbol = "qn_desktop_module_build";
inline constexpr const char* kModuleOpenSymbol = "qn_desktop_module_open";

}  // namespace qn::desktop_backend
