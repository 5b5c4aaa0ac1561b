#include "core/async/wait_queue.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <thread>

namespace qn::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Completions being posted right now. A thread outside the run time (a pool
// thread, a script thread) still touches the io_context inside post() after
// the handler it queued may already have run; the run time waits for this
// count to reach zero before it destroys the io_context.
std::atomic<long> g_posting{0};

}  // namespace

void settle_posts() noexcept {
  while (g_posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

PostScope::PostScope() noexcept { g_posting.fetch_add(1, std::memory_order_acq_rel); }
PostScope::~PostScope() { g_posting.fetch_sub(1, std::memory_order_acq_rel); }

// One queued coroutine. Owned by the queue's list while linked; the
// cancellation handler only holds a weak reference.
struct WaitNode {
  // Boost 1.81's any_completion_handler move assignment recurses without end:
  // the handler is only ever move-constructed, never assigned.
  template <class Handler>
  WaitNode(std::weak_ptr<WaitQueue> q, Handler&& h, asio::any_io_executor w, asio::cancellation_slot s)
      : queue(std::move(q)), handler(std::forward<Handler>(h)), work(std::move(w)), slot(s) {}

  std::weak_ptr<WaitQueue> queue;
  std::list<std::shared_ptr<WaitNode>>::iterator pos;
  bool linked = false;
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor work;  // the handler's executor, counted as outstanding work
  asio::cancellation_slot slot;

  // Unlinks the node (queue mutex held) and resumes its coroutine with `ec` on
  // the coroutine's executor.
  static void complete(WaitQueue& q, const std::shared_ptr<WaitNode>& node, error_code ec) {
    PostScope posting;  // declared first: ends after every executor copy below
    if (node->linked) {
      q.nodes_.erase(node->pos);
      node->linked = false;
    }
    auto work = std::move(node->work);
    Resume resume(std::move(node->handler), node->slot, ec, context_executor(work));
    asio::post(work, std::move(resume));
  }

 private:
  // The plain executor of the io_context behind `work`, if it is one.
  static std::optional<asio::io_context::executor_type> context_executor(const asio::any_io_executor& work) {
    using Plain = asio::io_context::executor_type;
    using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
    if (auto* e = work.target<asio::strand<Tracked>>()) return e->get_inner_executor().context().get_executor();
    if (auto* e = work.target<asio::strand<Plain>>()) return e->get_inner_executor().context().get_executor();
    if (auto* e = work.target<Tracked>()) return e->context().get_executor();
    if (auto* e = work.target<Plain>()) return e->context().get_executor();
    return std::nullopt;
  }

  // Resumes the waiting coroutine. While its io_context is torn down, a
  // strand refuses new work and destroys it at once, inside the post, that is
  // while our caller still holds the queue's mutex; destroying the handler
  // destroys the waiting coroutine's frame, whose destructors may take that
  // same mutex (a frame that owns the channel it waited on). So a handler that
  // is dropped unrun is handed to the io_context's own queue, which only ever
  // destroys work later, from its own shutdown, with no lock of ours held.
  struct Resume {
    Resume(asio::any_completion_handler<void(error_code)> h, asio::cancellation_slot s, error_code e,
           std::optional<asio::io_context::executor_type> f)
        : handler(std::move(h)), slot(s), ec(e), fallback(std::move(f)) {}
    Resume(Resume&& o) noexcept
        : handler(std::move(o.handler)), slot(o.slot), ec(o.ec), fallback(std::move(o.fallback)) {}
    Resume(const Resume&) = delete;
    Resume& operator=(const Resume&) = delete;
    Resume& operator=(Resume&&) = delete;

    ~Resume() {
      if (!handler || !fallback) return;
      auto orphan = std::make_shared<asio::any_completion_handler<void(error_code)>>(std::move(handler));
      asio::post(*fallback, [orphan] {});
    }

    void operator()() {
      // Runs on the waiting coroutine's executor, where cancellation is emitted
      // too, so clearing the slot cannot race with an emission.
      if (slot.is_connected()) slot.clear();
      auto h = std::move(handler);
      std::move(h)(ec);
    }

    asio::any_completion_handler<void(error_code)> handler;
    asio::cancellation_slot slot;
    error_code ec;
    std::optional<asio::io_context::executor_type> fallback;
  };
};

namespace {

struct Canceller {
  std::weak_ptr<WaitNode> node;

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto n = node.lock();
    if (!n) return;
    auto q = n->queue.lock();
    if (!q) return;
    std::lock_guard<std::mutex> lock(q->mutex());
    if (!n->linked) return;  // already woken: the waiter completes normally
    WaitNode::complete(*q, n, asio::error::operation_aborted);
  }
};

}  // namespace

// The initiation of a wait. Kept trivially destructible on purpose: g++ 12
// destroys the temporary initiation object of a co_await'ed async_initiate a
// second time, which corrupts any owning member (a shared_ptr's count, say).
// The queue outlives the initiation: the waiting coroutine holds it.
struct WaitStarter {
  WaitQueue* queue;
  FunctionRef<bool()> ready;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor work = asio::prefer(asio::get_associated_executor(handler),
                                              asio::execution::outstanding_work.tracked);
    std::unique_lock<std::mutex> lock(queue->mu_);
    if (ready()) {
      // Became ready between the first test and the suspension: resume at once
      // (through the executor, never inline).
      lock.unlock();
      asio::post(work, [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
      return;
    }
    auto node = std::make_shared<WaitNode>(queue->weak_from_this(), std::forward<Handler>(handler), std::move(work), slot);
    node->pos = queue->nodes_.insert(queue->nodes_.end(), node);
    node->linked = true;
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{node});
  }
};

static_assert(std::is_trivially_destructible_v<WaitStarter>);

asio::awaitable<void> WaitQueue::suspend(FunctionRef<bool()> ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      WaitStarter{this, ready}, asio::use_awaitable);
}

bool WaitQueue::wake_one() {
  if (nodes_.empty()) return false;
  auto node = nodes_.front();
  WaitNode::complete(*this, node, error_code{});
  return true;
}

std::size_t WaitQueue::wake_all() {
  std::size_t n = 0;
  while (wake_one()) ++n;
  return n;
}

WaitQueue::~WaitQueue() {
  // Only reachable when no primitive handle is left; resume stragglers so their
  // coroutines unwind instead of waiting forever.
  while (!nodes_.empty()) {
    auto node = nodes_.front();
    WaitNode::complete(*this, node, asio::error::operation_aborted);
  }
}

}  // namespace qn::async::detail
