#pragma once
// The commands of one DevTools connection that wait for their answers, by
// id. The table closes once, when the connection ends: closing hands every
// waiting command back (the connection fails them), and from then on a
// command is refused instead of registered. The closed test and the
// registration are one step under the table's lock, so a command registered
// while the connection ends is either handed back by the close or refused,
// never left to wait for an answer that cannot come.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/async/oneshot.hpp"

namespace qn::browser {

template <class Reply>
class PendingCommands {
 public:
  struct Entry {
    std::string method;
    async::OneshotSender<Reply> reply;
    std::string session;  // the session it was sent on; "" for the browser's own
  };

  // Registers the command `id`; false, keeping nothing, once the table is
  // closed.
  bool add(std::uint64_t id, Entry entry) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    entries_.insert_or_assign(id, std::move(entry));
    return true;
  }

  // Takes the entry of `id` (its answer came); none when nobody waits for it.
  std::optional<Entry> take(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    return entry;
  }

  // Removes the entry of `id` (its command was never sent), if it is there.
  // The entry is released after the lock.
  void forget(std::uint64_t id) { (void)take(id); }

  // Closes the table for good and hands back every waiting command; a second
  // close hands back nothing.
  std::vector<Entry> close() {
    std::unordered_map<std::uint64_t, Entry> taken;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      taken.swap(entries_);
    }
    std::vector<Entry> out;
    out.reserve(taken.size());
    for (auto& [id, entry] : taken) out.push_back(std::move(entry));
    return out;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The commands waiting now.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

  // The commands waiting now that were sent on another session than
  // `session`.
  std::size_t size_except(std::string_view session) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [id, entry] : entries_) n += entry.session != session ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  bool closed_ = false;
};

}  // namespace qn::browser
