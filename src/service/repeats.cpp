/*
 * One mutex guards the map; note() counts repeats per key, and take_counted() drains the counts
 * but keeps the entries, so their windows run on.
 */
#include "service/repeats.hpp"

namespace qn::service {

std::uint64_t RepeatedLines::note(const std::string& key, MonoTime now) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = entries_.try_emplace(key);
  Entry& e = it->second;
  if (!fresh && now - e.written < window_) {
    ++e.counted;
    return 0;
  }
  // A fresh entry gives 1; after 59 counted repeats the next line stands for 60.
  const std::uint64_t times = e.counted + 1;
  e.written = now;
  e.counted = 0;
  return times;
}

std::vector<std::pair<std::string, std::uint64_t>> RepeatedLines::take_counted() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& [key, e] : entries_) {
    if (e.counted == 0) continue;
    out.emplace_back(key, e.counted);
    e.counted = 0;
  }
  return out;
}

}  // namespace qn::service
