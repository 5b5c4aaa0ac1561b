#pragma once
// The state of one desktop worker: what its request thread owns (the element
// table, the started app, the app cache) and what it shares with the tray
// thread (the tray state).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/records.hpp"
#include "worker/common.hpp"

namespace qn::worker {

using qn::desktop::Rect;

inline Rect rect_of(const backend::Box& b) { return Rect{b.x, b.y, b.width, b.height}; }

// ---------------------------------------------------------------------------
// Element table

struct StoredElement {
  backend::WindowId window = 0;
  backend::ElementPtr element;          // an element of the accessibility tree, or
  std::optional<Rect> ocr_rect;    // a text found by recognition
};

// Element ids: from `first_id` (1 unless given), never 0, the one after
// 4294967295 is 1 again; the table holds at most 4096 entries and is emptied
// when a store finds it full.
class ElementTable {
 public:
  static constexpr std::size_t kCapacity = 4096;
  explicit ElementTable(std::uint32_t first_id = 1) : next_id_(first_id == 0 ? 1 : first_id) {}
  std::uint32_t store(StoredElement e);
  const StoredElement* get(std::uint32_t id) const;
  void clear() { map_.clear(); }

 private:
  std::unordered_map<std::uint32_t, StoredElement> map_;
  std::uint32_t next_id_ = 1;
};

// ---------------------------------------------------------------------------
// Apps

struct ExeLaunch {
  std::string path;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  friend bool operator==(const ExeLaunch&, const ExeLaunch&) = default;
};
struct PackagedLaunch {
  std::string app_id;
  friend bool operator==(const PackagedLaunch&, const PackagedLaunch&) = default;
};

struct AppEntry {
  std::string name;
  std::string title;
  std::vector<std::string> aliases;
  std::string kind;  // "exe" or "packaged"
  std::string target;
  std::variant<ExeLaunch, PackagedLaunch> launch;

  qn::desktop::App app() const { return qn::desktop::App{name, title, aliases, kind, target}; }
  friend bool operator==(const AppEntry&, const AppEntry&) = default;
};

struct StartedApp {
  std::optional<backend::WindowId> main_window;
  std::optional<backend::WindowId> current_window;
  std::optional<AppEntry> app;
  std::optional<std::uint32_t> process_id;
  // The processes of this app: those the worker started and their
  // descendants (app::app_processes keeps it current); only their windows
  // are the app's and only they are ever ended.
  std::set<std::uint32_t> own_processes;
};

struct AppCache {
  std::mutex mu;
  std::optional<std::vector<AppEntry>> list;
  std::chrono::steady_clock::time_point built;
};

// ---------------------------------------------------------------------------
// Shared with the tray thread

struct TrayShared {
  std::atomic<bool> paired{false};
  std::atomic<bool> paused{false};
  std::mutex status_mu;
  std::string status = "idle";
  std::shared_ptr<backend::TrayHost> window;  // set by the tray thread once its icon is up
  std::mutex window_mu;                  // guards `window`
  // Whether the icon came up: unset until the tray thread knows.
  std::optional<bool> up;                // under window_mu
  std::condition_variable up_cv;
};

// ---------------------------------------------------------------------------
// The worker

struct Worker {
  Worker(backend::Desktop d, Timings t = {}) : desk(d), timings(t) {}

  // The desktop's parts, one a concern.
  backend::Desktop desk;
  Timings timings;
  ElementTable table;
  StartedApp app;
  AppCache apps;
  std::shared_ptr<TrayShared> tray = std::make_shared<TrayShared>();
  // Writes one line (with its line feed) to standard error.
  std::function<void(std::string_view)> err_line = [](std::string_view) {};

  qn::Clock& clock() { return desk.clock; }
};

}  // namespace qn::worker
