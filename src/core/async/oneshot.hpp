#pragma once
// One-shot replies: a sender/receiver pair that carries at most one value.
//
// oneshot<T>(): the receiver awaits the value in a coroutine.
//
//   auto [reply, answer] = qn::async::oneshot<Json>();
//   pending.emplace(id, std::move(reply));          // the reader task sends later
//   std::optional<Json> v = co_await answer.recv(); // std::nullopt: sender dropped
//
// blocking_oneshot<T>(): the receiver is a thread outside the run time (a
// script thread) that blocks in wait() without a time limit; the sender is
// usually a coroutine on the run time. Never wait on a BlockingReceiver on a
// run-time thread.
//
//   auto [reply, answer] = qn::async::blocking_oneshot<Answer>();
//   calls.send(HostCall{..., std::move(reply)});    // from the script thread
//   std::optional<Answer> a = answer.wait();        // std::nullopt: sender dropped
//
// For both kinds:
//  - send() delivers the value once; it fails with "reply receiver dropped"
//    when the receiver is gone (the value is dropped) and with "reply already
//    sent" on a second call;
//  - a sender destroyed without sending wakes the receiver, which then gets
//    std::nullopt ("closed");
//  - senders and receivers are movable, not copyable; send() never blocks and
//    may be called from any thread.
#include "core/async/wait_queue.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <utility>

namespace qn::async {

namespace detail {

template <class T>
struct OneshotState : WaitQueue {
  // All under mutex().
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
};

template <class T>
struct BlockingOneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { reset(); }

  // Delivers the value; see the header comment for the failures.
  Result<void> send(T value) {
    if (!state_) return make_error("reply already sent");
    std::unique_lock<std::mutex> lock(state_->mutex());
    if (state_->sent) return make_error("reply already sent");
    if (!state_->receiver_alive) {
      lock.unlock();
      return make_error("reply receiver dropped");
    }
    state_->value.emplace(std::move(value));
    state_->sent = true;
    state_->wake_all();
    return {};
  }

  // True when the receiver is gone (a send would fail).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex());
    return !state_->receiver_alive;
  }

  // Drops the sender; a receiver still waiting gets std::nullopt unless a value was sent.
  void reset() {
    if (auto s = std::move(state_)) {
      std::lock_guard<std::mutex> lock(s->mutex());
      s->sender_alive = false;
      s->wake_all();
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { reset(); }

  // The value, or std::nullopt when the sender was dropped without sending (or
  // the value was already taken). Cancellable; the value stays for a later recv().
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    co_await state->wait([&] { return state->sent || !state->sender_alive; });
    co_return take(*state);
  }

  // The value if it has arrived.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    return take(*state_);
  }

  // Drops the receiver; a later send() fails.
  void reset() {
    if (auto s = std::move(state_)) {
      std::optional<T> dropped;
      std::lock_guard<std::mutex> lock(s->mutex());
      s->receiver_alive = false;
      dropped.swap(s->value);
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  static std::optional<T> take(detail::OneshotState<T>& s) {
    std::lock_guard<std::mutex> lock(s.mutex());
    std::optional<T> out;
    out.swap(s.value);
    return out;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// Makes a one-shot reply pair for a receiver on the run time.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

template <class T>
class BlockingReceiver;

template <class T>
class BlockingSender {
 public:
  BlockingSender() = default;
  BlockingSender(BlockingSender&&) noexcept = default;
  BlockingSender& operator=(BlockingSender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BlockingSender(const BlockingSender&) = delete;
  BlockingSender& operator=(const BlockingSender&) = delete;
  ~BlockingSender() { reset(); }

  // Delivers the value; never blocks.
  Result<void> send(T value) {
    if (!state_) return make_error("reply already sent");
    std::unique_lock<std::mutex> lock(state_->mu);
    if (state_->sent) return make_error("reply already sent");
    if (!state_->receiver_alive) {
      lock.unlock();
      return make_error("reply receiver dropped");
    }
    state_->value.emplace(std::move(value));
    state_->sent = true;
    state_->cv.notify_all();
    return {};
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mu);
    return !state_->receiver_alive;
  }

  void reset() {
    if (auto s = std::move(state_)) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->sender_alive = false;
      s->cv.notify_all();
    }
  }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> blocking_oneshot();
  explicit BlockingSender(std::shared_ptr<detail::BlockingOneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::BlockingOneshotState<T>> state_;
};

template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver() = default;
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  BlockingReceiver(const BlockingReceiver&) = delete;
  BlockingReceiver& operator=(const BlockingReceiver&) = delete;
  ~BlockingReceiver() { reset(); }

  // Blocks the calling thread, without a time limit, until the value arrives
  // (returned) or the sender is dropped without sending (std::nullopt).
  std::optional<T> wait() {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->sent || !state_->sender_alive; });
    return take(lock);
  }

  // Like wait(), but gives up after `timeout` (std::nullopt; the value may
  // still come to a later wait).
  template <class Rep, class Period>
  std::optional<T> wait_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::nullopt;
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_for(lock, timeout, [&] { return state_->sent || !state_->sender_alive; });
    return take(lock);
  }

  void reset() {
    if (auto s = std::move(state_)) {
      std::optional<T> dropped;
      std::lock_guard<std::mutex> lock(s->mu);
      s->receiver_alive = false;
      dropped.swap(s->value);
    }
  }

 private:
  template <class U>
  friend std::pair<BlockingSender<U>, BlockingReceiver<U>> blocking_oneshot();
  explicit BlockingReceiver(std::shared_ptr<detail::BlockingOneshotState<T>> s) : state_(std::move(s)) {}

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> out;
    out.swap(state_->value);
    return out;
  }

  std::shared_ptr<detail::BlockingOneshotState<T>> state_;
};

// Makes a one-shot reply pair whose receiver blocks a thread outside the run time.
template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_oneshot() {
  auto s = std::make_shared<detail::BlockingOneshotState<T>>();
  return {BlockingSender<T>(s), BlockingReceiver<T>(s)};
}

}  // namespace qn::async
