#pragma once
// The app the worker drives: starting it, its windows, bringing a window to
// the foreground, and closing it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/records.hpp"
#include "worker/context.hpp"

namespace qn::worker::app {

bool same_target(std::string_view path, std::string_view app_id);
bool belongs_to_app(const AppEntry& entry, std::optional<std::uint32_t> pid, const backend::WindowFacts& window);
std::vector<backend::WindowFacts> process_windows(Worker& w, const AppEntry& entry, std::optional<std::uint32_t> pid);

// The environment of a started app: the worker's, without secrets.
std::vector<std::string> app_environment(const std::vector<std::string>& env);

WResult<qn::desktop::Window> start_app(Worker& w, const AppEntry& entry);
void close_app(Worker& w);
WResult<void> focus_window(Worker& w, backend::WindowId window);
WResult<backend::WindowFacts> app_window(Worker& w);
std::vector<backend::WindowFacts> target_windows(Worker& w, const std::optional<std::string>& filter);
std::vector<qn::desktop::Window> list_windows(Worker& w);
WResult<std::pair<std::int32_t, std::int32_t>> point_in_window(const backend::WindowFacts& window, double x, double y);

qn::desktop::Window window_record(const backend::WindowFacts& f);

}  // namespace qn::worker::app
