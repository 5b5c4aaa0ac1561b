#pragma once
// A desktop's input with something that happens on that desktop once the
// first batch of events has gone (and the display is no longer held): another
// program takes the focus, a window comes over the point. It counts the
// batches that went.
#include <functional>
#include <string>
#include <vector>

#include "desktop_backend/parts.hpp"

namespace qn::worker::testing {

class InputHook : public desktop_backend::Input {
 public:
  InputHook(desktop_backend::Input& inner, std::function<void()> after_first_batch)
      : inner_(inner), after_first_batch_(std::move(after_first_batch)) {}

  // The same desktop with this input.
  static desktop_backend::Desktop with(const desktop_backend::Desktop& d, InputHook& input) {
    return desktop_backend::Desktop{d.clock,       d.session, d.windows, d.processes, d.accessibility,
                                    d.capture,     d.recognition, input,  d.apps,      d.tray};
  }

  int batches() const { return batches_; }

  Result<void, desktop_backend::Fault> move_cursor(std::int32_t x, std::int32_t y) override {
    return inner_.move_cursor(x, y);
  }
  std::size_t send(const std::vector<desktop_backend::InputEvent>& events) override {
    ++batches_;
    return inner_.send(events);
  }
  std::string last_input_error() override { return inner_.last_input_error(); }
  std::uint32_t double_click_ms() override { return inner_.double_click_ms(); }
  std::optional<desktop_backend::LayoutKey> key_for_char(char32_t c) override { return inner_.key_for_char(c); }
  void hold_display() override {
    ++holds_;
    inner_.hold_display();
  }
  void release_display() override {
    inner_.release_display();
    --holds_;
    if (holds_ == 0 && batches_ == 1 && after_first_batch_) {
      auto then = std::move(after_first_batch_);
      after_first_batch_ = nullptr;
      then();
    }
  }

 private:
  desktop_backend::Input& inner_;
  std::function<void()> after_first_batch_;
  int batches_ = 0;
  int holds_ = 0;
};

}  // namespace qn::worker::testing
