#pragma once
// The process's allocator, held to what the agent needs.
//
// glibc gives each thread that meets a locked arena an arena of its own, up
// to eight per core, and keeps large freed blocks for reuse; with answers of
// many megabytes read on the blocking pool's threads, memory then grows with
// the number of threads and is never handed back. The agent runs with few
// arenas, takes large blocks straight from the system (so they go back when
// freed), and trims the heap after a large answer.
//
//   int main() { qn::memory::tune_allocator(); ... }     // before any thread
//   ... a large body dropped ...  qn::memory::give_back_after(body_size);
#include <cstddef>

namespace qn::memory {

// Arenas the process uses unless MALLOC_ARENA_MAX says otherwise.
inline constexpr int kArenas = 2;
// Blocks of this size and more are mapped from the system and unmapped
// when freed (glibc would otherwise raise this threshold up to 32 MiB as
// large blocks are freed, and keep such blocks in the heap).
inline constexpr std::size_t kMapThreshold = std::size_t{1} << 20;
// The size of a dropped answer or body after which the heap is trimmed.
inline constexpr std::size_t kLargeBytes = std::size_t{1} << 20;

// Caps malloc's arenas and fixes the mapping threshold. Call once at the
// start of main, before any thread is made.
void tune_allocator() noexcept;

// Hands the free memory of every arena back to the system.
void give_back() noexcept;

// give_back() when `bytes` (the size of what was just dropped) is at least
// kLargeBytes.
void give_back_after(std::size_t bytes) noexcept;

}  // namespace qn::memory
