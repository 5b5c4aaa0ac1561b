#pragma once
// The app the worker drives: starting it, its windows, bringing a window to
// the foreground, and closing it.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/records.hpp"
#include "worker/context.hpp"

namespace qn::worker::app {

bool same_target(std::string_view path, std::string_view app_id);
// The processes of the app, looked at afresh: those the worker started for
// it, what they started in turn, and what the worker adopted from them (a
// process whose parent ended). A process stays the app's while it runs,
// whatever becomes of its parent; one the person starts is never the app's,
// whatever its program.
const std::set<std::uint32_t>& app_processes(Worker& w);
// A window is the app's when its process is one of `own` (for a packaged
// app, also when it carries the app's identity).
bool belongs_to_app(const AppEntry& entry, const std::set<std::uint32_t>& own, const backend::WindowFacts& window);
std::vector<backend::WindowFacts> process_windows(Worker& w, const AppEntry& entry);

// The environment of a started app: the worker's, without secrets.
std::vector<std::string> app_environment(const std::vector<std::string>& env);

Result<qn::desktop::Window, Failure> start_app(Worker& w, const AppEntry& entry);
void close_app(Worker& w);
Result<void, Failure> focus_window(Worker& w, backend::WindowId window);
Result<backend::WindowFacts, Failure> app_window(Worker& w);
std::vector<backend::WindowFacts> target_windows(Worker& w, const std::optional<std::string>& filter);
std::vector<qn::desktop::Window> list_windows(Worker& w);
Result<std::pair<std::int32_t, std::int32_t>, Failure> point_in_window(const backend::WindowFacts& window, double x, double y);

qn::desktop::Window window_record(const backend::WindowFacts& f);

// Another program's window as a failure names it: its title and its program
// ("\"xterm\" (/usr/bin/xterm, another program's window)"), its id where it
// has no title.
std::string other_window_name(const backend::WindowFacts& f);
std::string other_window_name(Worker& w, backend::WindowId id);

// Whether a screen rectangle holds the point.
bool contains(const backend::Box& r, std::int32_t x, std::int32_t y);

}  // namespace qn::worker::app
