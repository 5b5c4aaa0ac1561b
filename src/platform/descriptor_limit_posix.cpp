/*
 * Lifts the soft descriptor limit to the hard one and keeps the value found in one atomic for
 * children_descriptor_limit, which gives 0 until a raise has succeeded.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

#include "platform/os_error.hpp"

namespace qn::platform {
namespace {

std::atomic<std::uint64_t> g_children_limit{0};
// A lock held by another thread at fork would stay held in the child.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace

Result<DescriptorLimit> raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return last_os_error().context("descriptor limit");
  DescriptorLimit out;
  out.before = limit.rlim_cur;
  out.now = limit.rlim_cur;
  if (limit.rlim_cur >= limit.rlim_max) return out;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return last_os_error().context("descriptor limit");
  std::uint64_t none = 0;
  // Stores only over 0, so the first limit raised from stays the one kept.
  g_children_limit.compare_exchange_strong(none, before);
  out.now = limit.rlim_cur;
  return out;
}

namespace detail {
std::uint64_t children_descriptor_limit() noexcept { return g_children_limit.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace qn::platform
