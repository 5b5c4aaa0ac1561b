#pragma once
// Unbounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = qn::async::channel<HostCall>();
//   tx.send(call);                         // never blocks; any thread
//   while (auto call = co_await rx.recv()) { ... }   // std::nullopt: the end
//
// Senders are copyable; send() never blocks and may be called from any thread,
// also from threads outside the run time (a script thread). Exactly one
// Receiver exists; recv() is awaitable and cancellable: a cancelled recv()
// takes no message with it (the message stays queued for the next recv()).
//
// Closing. The channel closes when the Receiver calls close(), when the
// Receiver is destroyed, or when the last Sender is destroyed. After it is
// closed:
//  - send() fails with "channel closed" and the message is dropped;
//  - the messages queued before the close are still delivered, in order, by
//    recv(); once they are drained recv() returns std::nullopt (the end);
//  - a destroyed Receiver destroys the messages still queued.
#include "core/async/wait_queue.hpp"
#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace qn::async {

namespace detail {
template <class T>
struct ChannelState : WaitQueue {
  // All under mutex().
  std::deque<T> queue;
  std::size_t senders = 1;
  bool closed = false;

  void close() {
    closed = true;
    wake_all();
  }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard<std::mutex> lock(state_->mutex());
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value` for the receiver. Never blocks. Fails with "channel closed"
  // after the channel was closed (the value is then dropped).
  Result<void> send(T value) const {
    if (!state_) return make_error("channel closed");
    std::unique_lock<std::mutex> lock(state_->mutex());
    if (state_->closed) {
      lock.unlock();  // the value is destroyed outside the lock
      return make_error("channel closed");
    }
    state_->queue.push_back(std::move(value));
    state_->wake_one();
    return {};
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex());
    return state_->closed;
  }

  // Drops this sender (the channel closes when it was the last one).
  void reset() {
    if (auto s = std::move(state_)) {
      std::lock_guard<std::mutex> lock(s->mutex());
      if (--s->senders == 0) s->close();
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // The next message, or std::nullopt once the channel is closed and drained.
  // Cancellable. Only one recv() may wait at a time.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    for (;;) {
      co_await state->wait([&] { return !state->queue.empty() || state->closed; });
      std::lock_guard<std::mutex> lock(state->mutex());
      if (!state->queue.empty()) {
        std::optional<T> value(std::move(state->queue.front()));
        state->queue.pop_front();
        co_return value;
      }
      if (state->closed) co_return std::nullopt;
    }
  }

  // The next message if one is queued right now.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard<std::mutex> lock(state_->mutex());
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return value;
  }

  // Closes the channel: senders fail from now on; queued messages are still
  // delivered, then recv() returns std::nullopt.
  void close() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex());
    state_->close();
  }

  // True once the channel is closed and every queued message was received.
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex());
    return state_->closed && state_->queue.empty();
  }

  // Messages queued right now.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex());
    return state_->queue.size();
  }

  // Coroutines waiting in recv() (for diagnostics and tests).
  std::size_t waiters() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex());
    return state_->waiting();
  }

  // Drops the receiver: closes the channel and destroys the queued messages.
  void reset() {
    if (auto s = std::move(state_)) {
      std::deque<T> dropped;
      {
        std::lock_guard<std::mutex> lock(s->mutex());
        s->close();
        dropped.swap(s->queue);
      }
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Makes a channel: one sender (copy it for more producers) and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qn::async
