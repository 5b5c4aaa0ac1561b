#include "script/engine_memory.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <jsapi.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qn::script::memory {
namespace {

thread_local Budget* t_budget = nullptr;

struct Entry {
  Budget* budget;
  std::size_t size;
};

// The table of tracked allocations, split in shards by address. It lives for
// the whole process (never destroyed: the engine's helper threads may free
// memory while the process exits).
struct Shard {
  std::mutex mu;
  std::unordered_map<void*, Entry> map;
};
constexpr std::size_t kShards = 64;
Shard* const g_shards = new Shard[kShards];
std::atomic<std::int64_t> g_entries{0};
// The largest peak of the budgets destroyed since the last reset.
std::atomic<std::size_t> g_ended_peak{0};

Shard& shard_of(const void* p) noexcept {
  auto v = reinterpret_cast<std::uintptr_t>(p) >> 4;
  v *= 0x9E3779B97F4A7C15ull;
  return g_shards[v >> 58];  // top 6 bits: 64 shards
}

// Records `p` for `b` and charges it. Called on the thread bound to `b`.
void record(void* p, std::size_t size, Budget* b) noexcept {
  try {
    Shard& s = shard_of(p);
    std::lock_guard<std::mutex> lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(p, Entry{b, size});
    if (!inserted) {
      // A stale entry: its block was released without passing through the
      // hooks (the engine's inline free in a caller). Drop it.
      it->second.budget->credit(it->second.size);
      it->second.budget->entries.fetch_sub(1, std::memory_order_relaxed);
      it->second = Entry{b, size};
    } else {
      g_entries.fetch_add(1, std::memory_order_relaxed);
    }
    b->entries.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    return;  // no room for the entry: the block stays untracked
  }
  b->charge(size);
}

// Forgets `p` when it is recorded and credits its budget (under the shard
// lock, so that a budget being destroyed is never touched afterwards).
// Returns the entry that was recorded.
std::optional<Entry> forget(void* p) noexcept {
  if (g_entries.load(std::memory_order_relaxed) == 0) return std::nullopt;
  Shard& s = shard_of(p);
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.map.find(p);
  if (it == s.map.end()) return std::nullopt;
  Entry e = it->second;
  s.map.erase(it);
  g_entries.fetch_sub(1, std::memory_order_relaxed);
  e.budget->credit(e.size);
  e.budget->entries.fetch_sub(1, std::memory_order_relaxed);
  return e;
}

void* hook_malloc(std::size_t n) noexcept {
  Budget* b = t_budget;
  if (b && n >= kRefuseMin && b->refuses(n)) return nullptr;
  void* p = std::malloc(n);
  if (p && b && n >= kTrackMin) record(p, malloc_usable_size(p), b);
  return p;
}

void* hook_calloc(std::size_t count, std::size_t size) noexcept {
  Budget* b = t_budget;
  std::size_t n = 0;
  bool overflow = __builtin_mul_overflow(count, size, &n);
  if (b && !overflow && n >= kRefuseMin && b->refuses(n)) return nullptr;
  void* p = std::calloc(count, size);
  if (p && b && !overflow && n >= kTrackMin) record(p, malloc_usable_size(p), b);
  return p;
}

void hook_free(void* p) noexcept {
  if (!p) return;
  if (g_entries.load(std::memory_order_relaxed) != 0 && malloc_usable_size(p) >= kTrackMin) forget(p);
  std::free(p);
}

void* hook_realloc(void* p, std::size_t n) noexcept {
  if (!p) return hook_malloc(n);
  Budget* b = t_budget;
  if (b && n >= kRefuseMin) {
    std::size_t old = malloc_usable_size(p);
    if (n > old && b->refuses(n - old)) return nullptr;
  }
  std::optional<Entry> old;
  if (malloc_usable_size(p) >= kTrackMin) old = forget(p);
  void* q = std::realloc(p, n);
  if (!q) {
    // `p` is still allocated (or was freed by a zero size): restore its
    // record on the thread that owns the budget.
    if (n != 0 && old && old->budget == b) record(p, old->size, b);
    return nullptr;
  }
  // A block grown on another thread (the engine's helper threads) is left
  // untracked: its budget may be gone by the time it is freed.
  if (b && n >= kTrackMin) record(q, malloc_usable_size(q), b);
  return q;
}

// --- installing the hooks into the engine library's offset table ----------

std::atomic<bool> g_installed{false};

struct PatchTarget {
  const char* library = nullptr;  // path of the engine library
  int patched = 0;
};

ElfW(Addr) absolute(ElfW(Addr) base, ElfW(Addr) ptr) noexcept {
  // Most loaders relocate the pointers of the dynamic section in place; a
  // value below the load address is still relative to it.
  return ptr < base ? base + ptr : ptr;
}

bool is_slot_type(unsigned type) noexcept {
#if defined(__x86_64__)
  return type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT || type == R_X86_64_64;
#elif defined(__aarch64__)
  return type == R_AARCH64_GLOB_DAT || type == R_AARCH64_JUMP_SLOT || type == R_AARCH64_ABS64;
#else
  (void)type;
  return false;
#endif
}

void* replacement_for(const char* name) noexcept {
  if (std::strcmp(name, "malloc") == 0) return reinterpret_cast<void*>(&hook_malloc);
  if (std::strcmp(name, "calloc") == 0) return reinterpret_cast<void*>(&hook_calloc);
  if (std::strcmp(name, "realloc") == 0) return reinterpret_cast<void*>(&hook_realloc);
  if (std::strcmp(name, "free") == 0) return reinterpret_cast<void*>(&hook_free);
  return nullptr;
}

int patch_library(dl_phdr_info* info, std::size_t, void* data) noexcept {
  auto* target = static_cast<PatchTarget*>(data);
  if (!info->dlpi_name || std::strcmp(info->dlpi_name, target->library) != 0) return 0;
  const ElfW(Addr) base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  ElfW(Addr) relro_begin = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dyn = reinterpret_cast<const ElfW(Dyn)*>(base + ph.p_vaddr);
    if (ph.p_type == PT_GNU_RELRO) {
      relro_begin = base + ph.p_vaddr;
      relro_end = relro_begin + ph.p_memsz;
    }
  }
  if (!dyn) return 1;
  const ElfW(Rela)* rela = nullptr;
  std::size_t rela_size = 0;
  const ElfW(Rela)* jmprel = nullptr;
  std::size_t jmprel_size = 0;
  const ElfW(Sym)* symtab = nullptr;
  const char* strtab = nullptr;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_RELA: rela = reinterpret_cast<const ElfW(Rela)*>(absolute(base, dyn->d_un.d_ptr)); break;
      case DT_RELASZ: rela_size = dyn->d_un.d_val; break;
      case DT_JMPREL: jmprel = reinterpret_cast<const ElfW(Rela)*>(absolute(base, dyn->d_un.d_ptr)); break;
      case DT_PLTRELSZ: jmprel_size = dyn->d_un.d_val; break;
      case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(absolute(base, dyn->d_un.d_ptr)); break;
      case DT_STRTAB: strtab = reinterpret_cast<const char*>(absolute(base, dyn->d_un.d_ptr)); break;
      default: break;
    }
  }
  if (!symtab || !strtab) return 1;
  const long page = sysconf(_SC_PAGESIZE);
  auto walk = [&](const ElfW(Rela)* table, std::size_t bytes) {
    if (!table) return;
    for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
      const auto& r = table[i];
      if (!is_slot_type(ELF64_R_TYPE(r.r_info))) continue;
      const auto sym = ELF64_R_SYM(r.r_info);
      if (sym == 0) continue;
      void* fn = replacement_for(strtab + symtab[sym].st_name);
      if (!fn) continue;
      auto slot_addr = base + r.r_offset;
      auto* slot = reinterpret_cast<void**>(slot_addr);
      auto first = slot_addr & ~static_cast<ElfW(Addr)>(page - 1);
      bool in_relro = slot_addr >= relro_begin && slot_addr < relro_end;
      if (in_relro && mprotect(reinterpret_cast<void*>(first), page, PROT_READ | PROT_WRITE) != 0) continue;
      __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
      if (in_relro) mprotect(reinterpret_cast<void*>(first), page, PROT_READ);
      ++target->patched;
    }
  };
  walk(rela, rela_size);
  walk(jmprel, jmprel_size);
  return 1;
}

bool install() noexcept {
  Dl_info info{};
  // Any function of the engine library names it.
  if (dladdr(reinterpret_cast<void*>(&JS_GetContextPrivate), &info) == 0 || !info.dli_fname) return false;
  PatchTarget target;
  target.library = info.dli_fname;
  dl_iterate_phdr(&patch_library, &target);
  return target.patched > 0;
}

}  // namespace

Budget::~Budget() {
  const std::size_t mine = peak();
  std::size_t seen = g_ended_peak.load(std::memory_order_relaxed);
  while (mine > seen && !g_ended_peak.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) {
  }
  if (entries.load(std::memory_order_relaxed) <= 0) return;
  // Allocations still recorded (caches the engine keeps, or blocks that a
  // helper thread will free later): forget them so that nobody credits this
  // budget after it is gone.
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& s = g_shards[i];
    std::lock_guard<std::mutex> lock(s.mu);
    for (auto it = s.map.begin(); it != s.map.end();) {
      if (it->second.budget == this) {
        it = s.map.erase(it);
        g_entries.fetch_sub(1, std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
  }
}

bool Budget::refuses(std::size_t request) noexcept {
  if (!enforcing_.load(std::memory_order_relaxed)) return false;
  if (used() + request <= limit_) return false;
  refused_.fetch_add(1, std::memory_order_relaxed);
  wake();
  return true;
}

void Budget::charge(std::size_t bytes) noexcept {
  auto now = tracked_.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed) +
             static_cast<std::int64_t>(bytes);
  std::size_t use = (now < 0 ? 0 : static_cast<std::size_t>(now)) + gc_bytes();
  note_use(use);
  if (use > limit_) wake();
}

void Budget::set_gc_bytes(std::size_t bytes) noexcept {
  gc_bytes_.store(bytes, std::memory_order_relaxed);
  note_use(used());
}

void Budget::note_use(std::size_t use) noexcept {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (use > peak && !peak_.compare_exchange_weak(peak, use, std::memory_order_relaxed)) {
  }
}

void Budget::credit(std::size_t bytes) noexcept {
  tracked_.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

void Budget::wake() noexcept {
  // Only the thread that runs the budget's engine may ask it to interrupt
  // itself here; other threads leave it to the watchdog's next request.
  if (waker_ && t_budget == this) waker_(waker_data_);
}

Scope::Scope(Budget& budget) noexcept : previous_(t_budget) { t_budget = &budget; }
Scope::~Scope() { t_budget = previous_; }

bool install_hooks() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { g_installed.store(install(), std::memory_order_release); });
  return g_installed.load(std::memory_order_acquire);
}

bool hooks_installed() noexcept { return g_installed.load(std::memory_order_acquire); }

std::size_t ended_peak() noexcept { return g_ended_peak.load(std::memory_order_relaxed); }
void reset_ended_peak() noexcept { g_ended_peak.store(0, std::memory_order_relaxed); }

}  // namespace qn::script::memory
