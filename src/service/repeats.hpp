#pragma once
// Lines that repeat are summarised: the first line of a key (a journey, a
// kind of failure) is written at once, the repeats within the next minute
// are only counted, and the first one after that minute is written with the
// count of occurrences it stands for. A day of a journey skipped every
// second writes 1,440 lines, not 86,400, and the count is never lost: what
// is still counted at the stop is written then.
//
//   if (auto times = skips.note(journey, clock.now())) log::info(..., {{"journey", journey}, {"times", times}});
#include "core/clock.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qn::service {

class RepeatedLines {
 public:
  explicit RepeatedLines(std::chrono::nanoseconds window = std::chrono::minutes(1)) : window_(window) {}

  // One occurrence of `key` at `now`: the number of occurrences the line
  // to write now stands for (this one and those counted since the last
  // line), or 0 when this one is only counted.
  std::uint64_t note(const std::string& key, MonoTime now);
  // The occurrences counted and not yet written, per key; they are taken out.
  std::vector<std::pair<std::string, std::uint64_t>> take_counted();

 private:
  struct Entry {
    MonoTime written;
    std::uint64_t counted = 0;
  };
  std::chrono::nanoseconds window_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace qn::service
