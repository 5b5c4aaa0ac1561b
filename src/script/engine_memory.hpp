#pragma once
// Memory accounting of the script engine (internal to the engine host).
//
// SpiderMonkey bounds only its garbage-collected heap (JSGC_MAX_BYTES). The
// buffers hanging off GC things — string characters, array elements, object
// slots, ArrayBuffer contents, hash tables, regular-expression code — come
// from malloc and are not bounded by it, so a script could build strings of a
// gigabyte and run native operations on them for seconds without reaching an
// interrupt check. To bound them we route the engine library's own calls of
// malloc, calloc, realloc and free (the entries of its global offset table)
// through counting wrappers; nothing else in the process is affected.
//
// - An allocation of at least kTrackMin bytes made on a thread bound to a
//   Budget is charged to that budget and recorded in a process-wide table, so
//   that its free is credited to the right budget whatever thread frees it
//   (the engine frees much in the background on its helper threads).
// - The budget's use is the tracked bytes plus the GC heap size last sampled
//   (the engine thread samples it at every interrupt and after each GC).
// - While the budget enforces, a single request of at least kRefuseMin bytes
//   that would take the use past the limit fails, which the engine reports as
//   out of memory. Smaller requests always succeed (the engine cannot survive
//   a failure of every small allocation); crossing the limit with them calls
//   the budget's waker, which asks the engine to run its interrupt callback,
//   where the script is stopped.
//
// Allocations below kTrackMin are not counted; they are bounded by the GC heap
// limit through the GC things they belong to.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qn::script::memory {

inline constexpr std::size_t kTrackMin = 256;
inline constexpr std::size_t kRefuseMin = std::size_t{1} << 20;

class Budget {
 public:
  using Waker = void (*)(void* data) noexcept;

  explicit Budget(std::size_t limit) noexcept : limit_(limit) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  // Forgets the allocations still recorded for this budget.
  ~Budget();

  std::size_t limit() const noexcept { return limit_; }
  // Bytes of tracked allocations alive now.
  std::size_t tracked() const noexcept {
    auto v = tracked_.load(std::memory_order_relaxed);
    return v < 0 ? 0 : static_cast<std::size_t>(v);
  }
  std::size_t gc_bytes() const noexcept { return gc_bytes_.load(std::memory_order_relaxed); }
  // Samples the GC heap; the use it makes counts toward the peak.
  void set_gc_bytes(std::size_t bytes) noexcept;
  // Tracked bytes plus the sampled GC heap.
  std::size_t used() const noexcept { return tracked() + gc_bytes(); }
  bool over_limit() const noexcept { return used() > limit_; }
  // The largest use seen while bound (tracked plus GC heap at that moment).
  std::size_t peak() const noexcept { return peak_.load(std::memory_order_relaxed); }
  // Large requests refused so far.
  std::size_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

  // While enforcing, large requests past the limit are refused.
  void set_enforcing(bool on) noexcept { enforcing_.store(on, std::memory_order_relaxed); }
  // Called (on the allocating thread) when an allocation takes the use past the limit.
  void set_waker(Waker waker, void* data) noexcept {
    waker_ = waker;
    waker_data_ = data;
  }

  // Internal to the allocation hooks.
  bool refuses(std::size_t request) noexcept;
  void charge(std::size_t bytes) noexcept;
  void credit(std::size_t bytes) noexcept;
  std::atomic<std::int64_t> entries{0};  // allocations recorded in the table

 private:
  void wake() noexcept;
  void note_use(std::size_t use) noexcept;

  const std::size_t limit_;
  std::atomic<std::int64_t> tracked_{0};
  std::atomic<std::size_t> gc_bytes_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> refused_{0};
  std::atomic<bool> enforcing_{false};
  Waker waker_ = nullptr;
  void* waker_data_ = nullptr;
};

// Binds a budget to the calling thread for its lifetime: the engine's
// allocations on this thread are charged to it.
class Scope {
 public:
  explicit Scope(Budget& budget) noexcept;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();

 private:
  Budget* previous_;
};

// Installs the wrappers into the engine library's offset table; idempotent
// and thread-safe. False when they could not be installed (unknown machine
// type, library not found): then only the GC heap is bounded.
bool install_hooks() noexcept;
bool hooks_installed() noexcept;

// The largest peak() of the budgets destroyed since the last
// reset_ended_peak() (or since the process started): the memory the scripts
// that ended meanwhile used at most, as the engine accounts it, whatever
// else the process holds.
std::size_t ended_peak() noexcept;
void reset_ended_peak() noexcept;

}  // namespace qn::script::memory
