#pragma once
// A desktop as the worker takes it: one part a concern, each behind its own
// interface, and the backend that owns them.
#include <functional>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "desktop_backend/accessibility.hpp"
#include "desktop_backend/app_sources.hpp"
#include "desktop_backend/capture.hpp"
#include "desktop_backend/input.hpp"
#include "desktop_backend/processes.hpp"
#include "desktop_backend/recognition.hpp"
#include "desktop_backend/session.hpp"
#include "desktop_backend/tray.hpp"
#include "desktop_backend/windows.hpp"

namespace qn::desktop_backend {

// The parts of one desktop, lent by its backend for as long as it lives.
struct Desktop {
  qn::Clock& clock;
  Session& session;
  Windows& windows;
  Processes& processes;
  Accessibility& accessibility;
  Capture& capture;
  Recognition& recognition;
  Input& input;
  AppSources& apps;
  NotificationArea& tray;
};

// An opened desktop: owns its parts and lends them.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Desktop desktop() = 0;
};

// Opens the desktop of this session; the error text says why there is none.
using Opener = std::function<Result<std::unique_ptr<Backend>, std::string>()>;

}  // namespace qn::desktop_backend
