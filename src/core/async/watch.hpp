#pragma once
// A watched value: one writer keeps the latest value, any number of readers
// wait for it to change or to satisfy a condition.
//
//   qn::async::Watch<std::uint64_t> load_signal{0};      // owned by the page state
//   auto seen = load_signal.subscribe();                  // the present value counts as seen
//   load_signal.modify([](auto& n) { ++n; });             // event loop: a load happened
//   bool changed = co_await seen.changed();               // false: the Watch is gone
//   auto v = co_await seen.wait_until([](auto n) { return n >= 3; });
//
// Every write bumps a version. A WatchReceiver remembers the version it has
// seen; changed() waits for a newer one, so writes made while nobody waited
// are not lost (several writes in between wake once, with the latest value).
// Writes may come from any thread; waits are cancellable and leave nothing
// behind. The Watch closes when it is destroyed: waiting readers are woken and
// learn it (changed() false, wait_until() std::nullopt) once no unseen value
// is left for them.
#include "core/async/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace qn::async {

namespace detail {
template <class T>
struct WatchState : WaitQueue {
  explicit WatchState(T v) : value(std::move(v)) {}
  // All under mutex().
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->closed = true;
    state_->wake_all();
  }

  // Replaces the value and wakes the readers.
  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place (`f(T&)`, called under the watch's lock: it must
  // not touch this Watch) and wakes the readers.
  template <class F>
  void modify(F&& f) {
    std::lock_guard<std::mutex> lock(state_->mutex());
    std::forward<F>(f)(state_->value);
    ++state_->version;
    state_->wake_all();
  }

  T get() const {
    std::lock_guard<std::mutex> lock(state_->mutex());
    return state_->value;
  }

  // Number of writes so far.
  std::uint64_t version() const {
    std::lock_guard<std::mutex> lock(state_->mutex());
    return state_->version;
  }

  // A reader that counts the present value as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard<std::mutex> lock(state_->mutex());
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // The latest value (does not mark it as seen).
  T get() const {
    std::lock_guard<std::mutex> lock(state_->mutex());
    return state_->value;
  }

  // The latest value, marked as seen.
  T get_and_mark_seen() {
    std::lock_guard<std::mutex> lock(state_->mutex());
    seen_ = state_->version;
    return state_->value;
  }

  // True when a value newer than the last one seen exists.
  bool has_changed() const {
    std::lock_guard<std::mutex> lock(state_->mutex());
    return state_->version != seen_;
  }

  // Waits for a value newer than the last one seen and marks it as seen. True
  // on a change; false when the Watch was destroyed with no unseen value left.
  // Cancellable.
  boost::asio::awaitable<bool> changed() {
    auto state = state_;
    co_await state->wait([&] { return state->version != seen_ || state->closed; });
    std::lock_guard<std::mutex> lock(state->mutex());
    if (state->version != seen_) {
      seen_ = state->version;
      co_return true;
    }
    co_return false;
  }

  // Waits until `pred(value)` holds, testing the present value first, and
  // returns that value (marked as seen); std::nullopt when the Watch was
  // destroyed first. `pred` runs under the watch's lock. Cancellable.
  template <class Pred>
  boost::asio::awaitable<std::optional<T>> wait_until(Pred pred) {
    auto state = state_;
    std::optional<T> out;
    co_await state->wait([&] {
      seen_ = state->version;
      if (pred(std::as_const(state->value))) {
        out.emplace(state->value);
        return true;
      }
      return state->closed;
    });
    while (!out) {
      {
        std::lock_guard<std::mutex> lock(state->mutex());
        if (state->closed && state->version == seen_) break;
      }
      co_await state->wait([&] {
        if (state->version == seen_) return state->closed;
        seen_ = state->version;
        if (pred(std::as_const(state->value))) {
          out.emplace(state->value);
          return true;
        }
        return state->closed;
      });
    }
    co_return out;
  }

 private:
  friend class Watch<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

}  // namespace qn::async
