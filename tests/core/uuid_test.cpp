/*
 * Checks version 7 UUIDs: the layout made from given parts, then the form, time, order and
 * uniqueness of new ones. Order is tested on the texts, which works because the time stands first,
 * highest byte first, and lowercase hex digits sort by value.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads back the 48-bit time from the first six bytes, highest first.
std::uint64_t time_ms(const qn::UuidBytes& u) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | u[i];
  return ms;
}

TEST(Uuid, LayoutOfKnownValue) {
  // 48-bit time 0x017F22E279B0, 12 bits 0xCC3, then variant 10 and the rest.
  const qn::UuidBytes u =
      qn::uuid_v7_from(0x017F22E279B0ull, 0x0CC3, {0x18, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F});
  // The 0x18 appears as 98 because its top two bits are set to 10.
  EXPECT_EQ(qn::uuid_text(u), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  // Version and variant bits win over whatever the random parts hold.
  const qn::UuidBytes v = qn::uuid_v7_from(0, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(qn::uuid_text(v), "00000000-0000-7fff-bfff-ffffffffffff");
}

TEST(Uuid, NewValuesHaveVersionVariantAndTime) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const qn::UuidBytes u = qn::uuid_v7_bytes();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_TRUE(std::regex_match(qn::uuid_text(u), form)) << qn::uuid_text(u);
  // The counter may push the time at most a little ahead of the clock.
  EXPECT_GE(time_ms(u), static_cast<std::uint64_t>(before));
  EXPECT_LE(time_ms(u), static_cast<std::uint64_t>(after) + 1);
  EXPECT_TRUE(std::regex_match(qn::uuid_v7(), form));
}

TEST(Uuid, StrictlyIncreasingWithinTheProcess) {
  std::string previous = qn::uuid_v7();
  for (int i = 0; i < 20000; ++i) {
    std::string next = qn::uuid_v7();
    // ASSERT ends the loop at the first value out of order.
    ASSERT_LT(previous, next);
    previous = std::move(next);
  }
}

TEST(Uuid, UniqueAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while threads run. Each thread appends only to its
    // own list, and the outer vector is sized beforehand, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(qn::uuid_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
    all.insert(g.begin(), g.end());
  }
  // The set drops repeats, so any duplicate leaves fewer than 20000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
