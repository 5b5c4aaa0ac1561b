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
  items.push_back(backend::MenuItem{0, tooltip_text(s), false, false, true});
  items.push_back(backend::MenuItem{0, "", true, false, false});
  items.push_back(backend::MenuItem{kPauseItem, "Pause journeys on this desktop", false, s.paused.load(), false});
  if (s.paired.load()) items.push_back(backend::MenuItem{kStopSharingItem, "Stop sharing this desktop", false, false, false});
  return items;
}

void set_status(TrayShared& s, std::string text) {
  {
    std::lock_guard lock(s.status_mu);
    s.status = std::move(text);
  }
  std::shared_ptr<backend::TrayHost> window;
  {
    std::lock_guard lock(s.window_mu);
    window = s.window;
  }
  if (window) window->post(backend::TrayEvent::refresh);
}

Tray::Tray(std::shared_ptr<TrayShared> shared, std::shared_ptr<backend::TrayHost> host,
           std::function<void(std::string_view)> err_line)
    : shared_(std::move(shared)), host_(std::move(host)), err_line_(std::move(err_line)) {}

Tray::~Tray() { stop(); }

void Tray::start() {
  if (!host_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void Tray::stop() {
  std::shared_ptr<backend::TrayHost> window;
  {
    std::lock_guard lock(shared_->window_mu);
    window = std::move(shared_->window);
    shared_->window.reset();
  }
  if (window) window->post(backend::TrayEvent::destroy);
  if (thread_.joinable()) {
    // A window that never came up: the thread has already ended.
    if (!window && host_) host_->post(backend::TrayEvent::destroy);
    thread_.join();
  }
}

void Tray::run() {
  if (!host_->create()) return;
  host_->add_icon(tooltip_cut(tooltip_text(*shared_)));
  {
    std::lock_guard lock(shared_->window_mu);
    shared_->window = host_;
  }
  while (auto e = host_->next_event()) {
    switch (*e) {
      case backend::TrayEvent::recreated: host_->add_icon(tooltip_cut(tooltip_text(*shared_))); break;
      case backend::TrayEvent::refresh: host_->update_icon(tooltip_cut(tooltip_text(*shared_))); break;
      case backend::TrayEvent::activated: choose(host_->show_menu(menu_items(*shared_))); break;
      case backend::TrayEvent::destroy:
        host_->remove_icon();
        host_->destroy();
        return;
    }
  }
  host_->remove_icon();
  host_->destroy();
}

void Tray::choose(std::uint32_t item) {
  if (item == kPauseItem) {
    shared_->paused.store(!shared_->paused.load());
    host_->update_icon(tooltip_cut(tooltip_text(*shared_)));
  } else if (item == kStopSharingItem && shared_->paired.load()) {
    err_line_(kStopSharingLine);
  }
}

}  // namespace qn::worker::tray
