/*
 * Tunes glibc's malloc and trims its heap, ignoring whether either call succeeded.
 */
#include "core/memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace qn::memory {

void tune_allocator() noexcept {
  const char* arenas = std::getenv("MALLOC_ARENA_MAX");
  // An empty variable counts as unset, so kArenas applies then too.
  if (arenas == nullptr || *arenas == '\0') (void)mallopt(M_ARENA_MAX, kArenas);
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThreshold));
}

void give_back() noexcept { (void)malloc_trim(0); }

void give_back_after(std::size_t bytes) noexcept {
  if (bytes >= kLargeBytes) give_back();
}

}  // namespace qn::memory
