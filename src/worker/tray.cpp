/*
 * Keeps the tray icon on a thread of its own, which creates it and then works through the host's
 * events until told to destroy it. Other threads change the shared state and post events:
 * set_status stores a text and posts a refresh, on which show rebuilds tooltip and menu. status_mu
 * guards the status, window_mu the published host and the up flag.
 */
#include "worker/tray.hpp"

#include <fmt/format.h>

#include "core/lossy_utf8.hpp"
#include "core/utf8.hpp"

namespace qn::worker::tray {

std::string tooltip_text(TrayShared& s) {
  std::string status;
  {
    std::lock_guard lock(s.status_mu);
    status = s.status;
  }
  return fmt::format("Quarnel journeys: {}{}", status, s.paused.load() ? " (paused)" : "");
}

// With 126 units used, a character above U+FFFF needs two, so U+FFFD takes the last place; with
// 127 used nothing is added.
std::string tooltip_cut(std::string_view t) {
  std::string out;
  std::size_t units = 0;
  bool cut = false;
  qn::detail::for_each_char_lossy(t, [&](char32_t cp, std::string_view bytes) {
    if (cut) return;
    const std::size_t need = cp >= 0x10000 ? 2 : 1;
    if (units + need > 127) {
      // Only the high half of a surrogate pair would fit: it shows as U+FFFD.
      if (units < 127) out += "\xEF\xBF\xBD";
      cut = true;
      return;
    }
    units += need;
    out.append(bytes);
  });
  return out;
}

std::vector<backend::MenuItem> menu_items(TrayShared& s) {
  std::vector<backend::MenuItem> items;
  // The heading and the separator carry id 0, which choose ignores.
  items.push_back(backend::MenuItem{0, tooltip_text(s), false, false, true, false});
  items.push_back(backend::MenuItem{0, "", true, false, false, false});
  items.push_back(
      backend::MenuItem{kPauseItem, "Pause journeys on this desktop", false, s.paused.load(), false, true});
  if (s.paired.load()) {
    items.push_back(backend::MenuItem{kStopSharingItem, "Stop sharing this desktop", false, false, false, false});
  }
  return items;
}

std::optional<bool> icon_up(TrayShared& s) {
  std::lock_guard lock(s.window_mu);
  return s.up;
}

void set_status(TrayShared& s, std::string text) {
  {
    std::lock_guard lock(s.status_mu);
    s.status = std::move(text);
  }
  // Copied under the lock and used after it, so posting never holds the mutex and the host stays
  // alive even if stop empties the slot meanwhile.
  std::shared_ptr<backend::TrayHost> window;
  {
    std::lock_guard lock(s.window_mu);
    window = s.window;
  }
  if (window) window->post(backend::TrayEvent::refresh());
}

Tray::Tray(std::shared_ptr<TrayShared> shared, std::shared_ptr<backend::TrayHost> host,
           std::function<void(std::string_view)> err_line)
    : shared_(std::move(shared)), host_(std::move(host)), err_line_(std::move(err_line)) {}

Tray::~Tray() { stop(); }

void Tray::start(std::chrono::milliseconds wait) {
  // Without a host no thread runs, and icon_up keeps answering nullopt.
  if (!host_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(shared_->window_mu);
  shared_->up_cv.wait_for(lock, wait, [&] { return shared_->up.has_value(); });
}

void Tray::stop() {
  // Emptying the slot ends refreshes from later set_status calls. A second call finds no thread to
  // join, so the destructor may follow an explicit stop.
  std::shared_ptr<backend::TrayHost> window;
  {
    std::lock_guard lock(shared_->window_mu);
    window = std::move(shared_->window);
    shared_->window.reset();
  }
  if (window) window->post(backend::TrayEvent::destroy());
  if (thread_.joinable()) {
    // An icon that is not up yet: the thread ends as soon as it is.
    if (!window && host_) host_->post(backend::TrayEvent::destroy());
    thread_.join();
  }
}

void Tray::run() {
  auto made = host_->create(tooltip_cut(tooltip_text(*shared_)), menu_items(*shared_));
  {
    std::lock_guard lock(shared_->window_mu);
    // Set on failure too, so that start stops waiting either way.
    shared_->up = made.has_value();
    if (made) shared_->window = host_;
  }
  shared_->up_cv.notify_all();
  if (!made) {
    err_line_(fmt::format("no tray icon: {}\n", made.error()));
    return;
  }
  while (auto e = host_->next_event()) {
    switch (e->kind) {
      case backend::TrayEvent::Kind::refresh: show(); break;
      case backend::TrayEvent::Kind::chosen: choose(e->item); break;
      case backend::TrayEvent::Kind::destroy: host_->destroy(); return;
    }
  }
  host_->destroy();
}

void Tray::show() { host_->update(tooltip_cut(tooltip_text(*shared_)), menu_items(*shared_)); }

void Tray::choose(std::uint32_t item) {
  if (item == kPauseItem) {
    // Only run calls choose, so these two steps cannot race with another toggle.
    shared_->paused.store(!shared_->paused.load());
    show();
  } else if (item == kStopSharingItem && shared_->paired.load()) {
    // Only the line is written; the paired flag and the icon stay as they are.
    err_line_(kStopSharingLine);
  }
}

}  // namespace qn::worker::tray
